import { useContext, useEffect, useRef, useState } from 'react';
import type { PlotlyFigure } from '../api/client';
import { ThemeContext } from '../lib/theme';
import { Maximize2, Minimize2 } from 'lucide-react';
import plotlyUrl from 'plotly.js-dist-min/plotly.min.js?url';
import { loadVendorScript } from '../lib/vendorScript';

type PlotlyModule = {
  react: (el: HTMLElement, data: unknown[], layout: unknown, config?: unknown) => Promise<unknown>;
  purge: (el: HTMLElement) => void;
  Plots: { resize: (el: HTMLElement) => void };
};

let plotly: Promise<PlotlyModule> | null = null;
/** Plotly is large: it is fetched the first time a plot is shown. */
function loadPlotly(): Promise<PlotlyModule> {
  plotly ??= loadVendorScript<PlotlyModule>(plotlyUrl, 'Plotly');
  return plotly;
}

/** The style sheet's colours for the theme in force, for the parts of a figure it leaves unset. */
function themeLayout(): Record<string, unknown> {
  const css = getComputedStyle(document.documentElement);
  const role = (name: string) => css.getPropertyValue(name).trim();
  const axis = { gridcolor: role('--line-soft'), linecolor: role('--line'), zerolinecolor: role('--line') };
  return {
    paper_bgcolor: role('--panel'),
    plot_bgcolor: role('--surface'),
    font: { color: role('--text') },
    xaxis: axis,
    yaxis: axis,
  };
}

/** The figure's own layout over the theme's colours (axes merged one level deep). */
function layoutOf(figure: PlotlyFigure): Record<string, unknown> {
  const base = themeLayout();
  const own = (figure.layout ?? {}) as Record<string, unknown>;
  const merged: Record<string, unknown> = { autosize: true, margin: { t: 40, r: 20, b: 50, l: 60 }, ...base, ...own };
  for (const key of Object.keys(own)) {
    if (/^[xy]axis\d*$/.test(key) && own[key] && typeof own[key] === 'object')
      merged[key] = { ...(base.xaxis as object), ...(own[key] as object) };
  }
  if (own.font && typeof own.font === 'object') merged.font = { ...(base.font as object), ...(own.font as object) };
  return merged;
}

/** A figure, drawn by Plotly in the theme's colours; it can fill the window. */
export function PlotView({ figure }: { figure: PlotlyFigure }) {
  const el = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<'loading' | 'ready' | string>('loading');
  const [maximised, setMaximised] = useState(false);
  const theme = useContext(ThemeContext);

  useEffect(() => {
    let live = true;
    const node = el.current!;
    loadPlotly()
      .then((P) =>
        P.react(node, figure.data, layoutOf(figure), {
          responsive: true,
          displaylogo: false,
        }).then(() => live && setState('ready')),
      )
      .catch((e) => live && setState(`Plot failed: ${e instanceof Error ? e.message : String(e)}`));
    return () => {
      live = false;
    };
  }, [figure, theme]);

  // The plot follows its box: a resized panel or a maximised plot redraws at the new size.
  useEffect(() => {
    const node = el.current!;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        if (node.isConnected && node.clientWidth > 0) void loadPlotly().then((P) => P.Plots.resize(node));
      });
    });
    observer.observe(node);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      void loadPlotly().then((P) => P.purge(node));
    };
  }, []);

  useEffect(() => {
    if (!maximised) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        setMaximised(false);
      }
    };
    // Caught first, so that the outputs panel around it stays as it is.
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [maximised]);

  return (
    <div
      className={`plot-wrap ${maximised ? 'maximised' : ''}`}
      data-testid="plot"
      data-state={state === 'ready' || state === 'loading' ? state : 'error'}
      role={maximised ? 'dialog' : undefined}
      aria-label={maximised ? 'Plot' : undefined}
    >
      <button
        className="icon plot-max"
        aria-label={maximised ? 'Restore plot' : 'Maximise plot'}
        title={maximised ? 'Restore (Esc)' : 'Fill the window'}
        aria-pressed={maximised}
        onClick={() => setMaximised((m) => !m)}
      >
        {maximised ? <Minimize2 size={14} aria-hidden="true" /> : <Maximize2 size={14} aria-hidden="true" />}
      </button>
      {state === 'loading' && <div className="muted">Loading plot…</div>}
      {state !== 'ready' && state !== 'loading' && <div className="banner error">{state}</div>}
      <div ref={el} className="plot" />
    </div>
  );
}
