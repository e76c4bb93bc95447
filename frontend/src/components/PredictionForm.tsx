import { useState, type FormEvent } from 'react';
import { messageOf } from '../api/client';
import { predictSurrogate, type SurrogateInput, type SurrogatePrediction } from '../api/surrogates';
import { checkPoint, fmtNumber, fmtPrediction } from '../lib/surrogate';

/**
 * One field per design variable, showing its training range; the answer is
 * each evaluation's mean ± standard deviation (the mean alone when the model
 * gives no variance).
 */
export function PredictionForm({ workflowId, nodeId, inputs, model }: { workflowId: string; nodeId: string; inputs: SurrogateInput[]; model: string }) {
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [answer, setAnswer] = useState<SurrogatePrediction | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function submit(e: FormEvent) {
    e.preventDefault();
    const check = checkPoint(inputs, typed);
    setFailure(null);
    if (!check.ok) {
      setErrors(check.errors);
      setAnswer(null);
      document.getElementById(fieldId(Object.keys(check.errors)[0]))?.focus();
      return;
    }
    setErrors({});
    setBusy(true);
    try {
      setAnswer(await predictSurrogate(workflowId, nodeId, check.point));
    } catch (err) {
      setAnswer(null);
      setFailure(messageOf(err));
    } finally {
      setBusy(false);
    }
  }

  const fillMiddle = () => {
    setTyped(Object.fromEntries(inputs.map((i) => [i.name, String(Number(((i.lower + i.upper) / 2).toPrecision(6)))])));
    setErrors({});
  };

  const noVariance = answer?.evaluations.filter((e) => e.variance === null || e.variance === undefined) ?? [];
  return (
    <form className="predict" onSubmit={(e) => void submit(e)} noValidate data-testid="prediction-form">
      <div className="predict-fields">
        {inputs.map((input) => {
          const id = fieldId(input.name);
          const error = errors[input.name];
          const range = `${fmtNumber(input.lower)} – ${fmtNumber(input.upper)}`;
          return (
            <div key={input.name} className={`predict-field ${error ? 'invalid' : ''}`}>
              <label htmlFor={id}>{input.name}</label>
              <input
                id={id}
                type="text"
                inputMode="decimal"
                autoComplete="off"
                placeholder={range}
                value={typed[input.name] ?? ''}
                aria-invalid={!!error}
                aria-describedby={`${id}-hint`}
                onChange={(e) => {
                  setTyped((t) => ({ ...t, [input.name]: e.target.value }));
                  if (error) setErrors(({ [input.name]: _, ...rest }) => rest);
                }}
              />
              <div id={`${id}-hint`} className={error ? 'field-error' : 'muted small'} role={error ? 'alert' : undefined}>
                {error ?? `trained over ${range}`}
              </div>
            </div>
          );
        })}
      </div>
      <div className="row">
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Predicting…' : 'Predict'}
        </button>
        <button type="button" onClick={fillMiddle}>
          Middle of the range
        </button>
      </div>
      {failure && (
        <div className="banner error" role="alert">
          {failure}
        </div>
      )}
      {answer && (
        <div className="prediction" data-testid="prediction" aria-live="polite">
          {answer.outside_training_box && (
            <div className="banner warn" role="status">
              {answer.outside_variables.join(', ')} {answer.outside_variables.length > 1 ? 'lie' : 'lies'} outside the training range: the
              prediction is an extrapolation, to be trusted less.
            </div>
          )}
          <table className="small-table num">
            <thead>
              <tr>
                <th>Evaluation</th>
                <th>Prediction</th>
              </tr>
            </thead>
            <tbody>
              {answer.evaluations.map((e) => (
                <tr key={e.param_id} data-testid={`prediction-${e.name}`}>
                  <td>{e.name}</td>
                  <td title={e.variance == null ? String(e.mean) : `mean ${e.mean}, variance ${e.variance}`}>
                    {fmtPrediction(e.mean, e.variance)}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {noVariance.length > 0 && (
            <p className="muted small">
              The mean alone: {model.split(' ')[0]} models give no variance, so there is no standard deviation for{' '}
              {noVariance.map((e) => e.name).join(', ')}.
            </p>
          )}
          {noVariance.length < answer.evaluations.length && (
            <p className="muted small">± one standard deviation of the prediction.</p>
          )}
        </div>
      )}
    </form>
  );
}

function fieldId(name: string): string {
  return `predict-${name.replace(/[^A-Za-z0-9_-]/g, '_')}`;
}
