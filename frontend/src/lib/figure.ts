import type { PlotlyFigure } from '../api/client';

/** Whether an output value is a plot: a figure with its traces and layout. */
export function isFigure(v: unknown): v is PlotlyFigure {
  return !!v && typeof v === 'object' && Array.isArray((v as PlotlyFigure).data) && typeof (v as PlotlyFigure).layout === 'object';
}
