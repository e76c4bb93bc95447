import { useEffect, useRef, useState } from 'react';
import type { PlotlyFigure } from '../api/client';

type PlotlyModule = {
  react: (el: HTMLElement, data: unknown[], layout: unknown, config?: unknown) => Promise<unknown>;
  purge: (el: HTMLElement) => void;
  Plots: { resize: (el: HTMLElement) => void };
};

let plotly: Promise<PlotlyModule> | null = null;
/** Plotly is large: it is fetched the first time a plot is shown. */
function loadPlotly(): Promise<PlotlyModule> {
  plotly ??= import('plotly.js-dist-min').then((m) => (m.default ?? m) as unknown as PlotlyModule);
  return plotly;
}

export function PlotView({ figure }: { figure: PlotlyFigure }) {
  const el = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<'loading' | 'ready' | string>('loading');

  useEffect(() => {
    let live = true;
    const node = el.current!;
    loadPlotly()
      .then((P) =>
        P.react(node, figure.data, { autosize: true, margin: { t: 40, r: 20, b: 50, l: 60 }, ...figure.layout }, {
          responsive: true,
          displaylogo: false,
        }).then(() => live && setState('ready')),
      )
      .catch((e) => live && setState(`Plot failed: ${e instanceof Error ? e.message : String(e)}`));
    return () => {
      live = false;
    };
  }, [figure]);

  useEffect(() => {
    const node = el.current!;
    return () => {
      void loadPlotly().then((P) => P.purge(node));
    };
  }, []);

  return (
    <div className="plot-wrap" data-testid="plot" data-state={state === 'ready' || state === 'loading' ? state : 'error'}>
      {state === 'loading' && <div className="muted">Loading plot…</div>}
      {state !== 'ready' && state !== 'loading' && <div className="banner error">{state}</div>}
      <div ref={el} className="plot" />
    </div>
  );
}
