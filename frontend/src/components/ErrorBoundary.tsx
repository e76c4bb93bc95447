import { Component, type ReactNode } from 'react';

/** Keeps a failure of one panel from blanking the whole page. */
export class ErrorBoundary extends Component<{ children: ReactNode; what: string }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  render() {
    if (this.state.error)
      return (
        <div className="banner error" role="alert">
          Could not show the {this.props.what}: {this.state.error.message}
        </div>
      );
    return this.props.children;
  }
}
