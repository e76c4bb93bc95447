/** An output's metadata, folded open beside the value it describes. */
export function Metadata({ metadata }: { metadata: Record<string, unknown> }) {
  return (
    <details className="metadata" open>
      <summary>Metadata</summary>
      <pre className="json">{JSON.stringify(metadata, null, 2)}</pre>
    </details>
  );
}
