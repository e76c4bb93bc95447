import { useEffect, useState } from 'react';
import { messageOf } from '../api/client';
import { getSurrogateInfo, type SurrogateEvaluation, type SurrogateInfo, type SurrogateInput } from '../api/surrogates';
import { fmtNumber, fmtR2 } from '../lib/surrogate';
import { PredictionForm } from './PredictionForm';
import { PlotView } from './PlotView';
import type { PlotlyFigure } from '../api/client';

/**
 * A trained surrogate node's output: how good each evaluation's model is, the
 * fitted hyperparameters, and a form that asks the models for a new design.
 */
export function SurrogateCard({ workflowId, nodeId }: { workflowId: string; nodeId: string }) {
  const [info, setInfo] = useState<SurrogateInfo | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getSurrogateInfo(workflowId, nodeId)
      .then((i) => live && setInfo(i))
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [workflowId, nodeId]);

  if (error) return <div className="banner error" role="alert">{error}</div>;
  if (!info) return <div className="muted">Loading the surrogate…</div>;
  if (!info.trained)
    return <div className="muted">The surrogate ({info.model}) is not trained yet: run the node, then open its outputs again.</div>;

  const samples = [...new Set(info.evaluations.map((e) => e.n_samples))].join(' / ');
  const validation = [...new Set(info.evaluations.map((e) => e.validation))].join(', ');
  return (
    <div className="surrogate" data-testid="surrogate-card">
      <div className="surrogate-head">
        <strong>{info.model}</strong>
        <span className="muted">
          trained on {samples} designs over {info.inputs.map((i) => i.name).join(', ')}
        </span>
      </div>
      <div className="surrogate-grid">
        <section className="card" aria-labelledby="sg-quality">
          <h3 id="sg-quality">Quality{validation && <span className="muted small"> · {validation}</span>}</h3>
          <Quality evaluations={info.evaluations} />
          {info.validation_points.map((v) => (
            <ValidationPlot key={v.param_id} points={v} />
          ))}
        </section>
        <section className="card" aria-labelledby="sg-predict">
          <h3 id="sg-predict">Predict a design</h3>
          <PredictionForm workflowId={workflowId} nodeId={nodeId} inputs={info.inputs} model={info.model} />
        </section>
        <section className="card" aria-labelledby="sg-hyper">
          <h3 id="sg-hyper">Fitted hyperparameters</h3>
          {info.evaluations.map((e) => (
            <Hyperparameters key={e.param_id} evaluation={e} inputs={info.inputs} many={info.evaluations.length > 1} />
          ))}
        </section>
      </div>
    </div>
  );
}

/** R² read at a glance: good, fair or poor. */
function r2Level(r2: number | null | undefined): string {
  if (r2 === null || r2 === undefined) return '';
  return r2 >= 0.9 ? 'good' : r2 >= 0.5 ? 'fair' : 'poor';
}

function Quality({ evaluations }: { evaluations: SurrogateEvaluation[] }) {
  return (
    <table className="small-table num" data-testid="surrogate-quality">
      <thead>
        <tr>
          <th>Evaluation</th>
          <th title="Coefficient of determination (1 is a perfect fit)">R²</th>
          <th title="Root mean square error, in the evaluation's units">RMSE</th>
          <th title="RMSE over the range of the observed values">NRMSE</th>
          <th>Fit</th>
        </tr>
      </thead>
      <tbody>
        {evaluations.map((e) => (
          <tr key={e.param_id}>
            <td>{e.name}</td>
            <td className={`quality ${r2Level(e.r2)}`} title={e.r2 === null ? 'Could not be estimated' : String(e.r2)}>
              {e.r2 === null || e.r2 === undefined ? 'n/a' : fmtR2(e.r2)}
            </td>
            <td title={String(e.rmse ?? 'Could not be estimated')}>{e.rmse === null ? 'n/a' : fmtNumber(e.rmse)}</td>
            <td title={String(e.nrmse ?? 'Could not be estimated')}>{e.nrmse === null ? 'n/a' : `${fmtNumber((e.nrmse ?? 0) * 100, 3)} %`}</td>
            <td>{fmtNumber(e.fit_seconds, 2)} s</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Hyperparameters({ evaluation, inputs, many }: { evaluation: SurrogateEvaluation; inputs: SurrogateInput[]; many: boolean }) {
  const entries = Object.entries(evaluation.hyperparameters ?? {});
  return (
    <div className="hyper">
      {many && <h4>{evaluation.name}</h4>}
      {entries.length === 0 ? (
        <div className="muted small">This model has no fitted hyperparameters.</div>
      ) : (
        <table className="small-table num">
          <tbody>
            {entries.map(([name, values]) => (
              <tr key={name}>
                <th scope="row">{name.replace(/_/g, ' ')}</th>
                <td>
                  {name === 'length_scales' && values.length === inputs.length ? (
                    // One per design variable, in its units: named by it.
                    values.map((v, i) => (
                      <span key={i} className="hyper-value" title={String(v)}>
                        {inputs[i].name} {fmtNumber(v)}
                      </span>
                    ))
                  ) : (
                    <span title={values.join(', ')}>{values.map((v) => fmtNumber(v)).join(', ')}</span>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

/** Each validated design's prediction against its observed value, with the line they would lie on for a perfect model. */
function ValidationPlot({ points }: { points: SurrogateInfo['validation_points'][number] }) {
  const all = [...points.actual, ...points.predicted].filter(Number.isFinite);
  if (!all.length) return null;
  const lo = Math.min(...all);
  const hi = Math.max(...all);
  const figure = {
    data: [
      {
        type: 'scattergl',
        mode: 'markers',
        name: 'designs',
        x: points.actual,
        y: points.predicted,
        text: points.design_ids.map((id) => `design ${id}`),
        marker: { size: 5, opacity: 0.7 },
      },
      { type: 'scatter', mode: 'lines', name: 'predicted = actual', x: [lo, hi], y: [lo, hi], line: { dash: 'dash', width: 1 } },
    ],
    layout: {
      title: { text: `${points.name}: ${points.validation} predictions` },
      xaxis: { title: { text: 'actual' } },
      yaxis: { title: { text: 'predicted' } },
      showlegend: false,
      height: 280,
      margin: { l: 50, r: 10, t: 36, b: 40 },
    },
  } as unknown as PlotlyFigure;
  return (
    <div className="validation-plot" data-testid="validation-plot">
      <PlotView figure={figure} />
      {points.subsampled && (
        <p className="muted small">
          {points.actual.length.toLocaleString('en')} of {points.n_validated.toLocaleString('en')} validated designs shown, evenly spread.
        </p>
      )}
    </div>
  );
}
