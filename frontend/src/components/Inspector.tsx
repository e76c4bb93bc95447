import { useEffect, useMemo, useState } from 'react';
import Form from '@rjsf/core';
import validator from '@rjsf/validator-ajv8';
import type { ErrorSchema, RJSFSchema } from '@rjsf/utils';
import { api, ok, messageOf, type NodeRegistryInfo, type NodeResponse } from '../api/client';
import type { NodeRun } from '../lib/events';
import { formatSeconds } from '../lib/events';
import { fieldsNamed, prepareSchema } from '../lib/schemaForm';

const schemas = new Map<string, Promise<RJSFSchema>>();

function schemaOf(nodeType: string): Promise<RJSFSchema> {
  let p = schemas.get(nodeType);
  if (!p) {
    p = ok(api.GET('/noderegistry/{node_type}/schema', { params: { path: { node_type: nodeType } } })).then(
      (s) => prepareSchema(s) as RJSFSchema,
    );
    p.catch(() => schemas.delete(nodeType));
    schemas.set(nodeType, p);
  }
  return p;
}

interface Props {
  workflowId: string;
  node: NodeResponse;
  info: NodeRegistryInfo | undefined;
  run: NodeRun | undefined;
  onSaved: (n: NodeResponse) => void;
  onRun: () => void;
  onOpen: () => void;
  onRemove: () => void;
}

/** A node's configuration, in a form generated from its node type's schema. */
export function Inspector({ workflowId, node, info, run, onSaved, onRun, onOpen, onRemove }: Props) {
  const [schema, setSchema] = useState<RJSFSchema | null>(null);
  const [formData, setFormData] = useState<Record<string, unknown>>(node.config as Record<string, unknown>);
  const [error, setError] = useState<string | null>(null);
  const [fieldErrors, setFieldErrors] = useState<ErrorSchema | undefined>(undefined);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    schemaOf(node.node_type).then(setSchema, (e) => setError(messageOf(e)));
  }, [node.node_type]);

  const status = run?.status ?? node.status;
  const time = run ? run.executionTime : (node.execution_time ?? null);
  const nodeError = run ? run.error : (node.error_message ?? null);

  const uiSchema = useMemo(
    () => ({ 'ui:submitButtonOptions': { submitText: 'Save configuration' }, description: { 'ui:widget': 'textarea' } }),
    [],
  );

  async function save(data: Record<string, unknown>) {
    setError(null);
    setFieldErrors(undefined);
    setSaved(false);
    try {
      const n = await ok(
        api.PATCH('/workflows/{workflow_id}/nodes/{node_id}', {
          params: { path: { workflow_id: workflowId, node_id: node.node_id } },
          body: { config: data },
        }),
      );
      setFormData(n.config as Record<string, unknown>);
      onSaved(n);
      setSaved(true);
    } catch (e) {
      const text = messageOf(e);
      setError(text);
      const named = fieldsNamed(text, schema);
      if (named.length) {
        const es: Record<string, { __errors: string[] }> = {};
        for (const f of named) es[f] = { __errors: [text] };
        setFieldErrors(es as ErrorSchema);
      }
    }
  }

  return (
    <div className="inspector" data-testid="inspector">
      <div className="inspector-head">
        <h2>{node.name}</h2>
        <div className="muted">
          {info?.name ?? node.node_type} · {node.node_id}
        </div>
        {info?.description && <p className="muted small">{info.description}</p>}
        <div>
          <span className={`badge status-${status}`}>{status}</span>
          {time !== null && <span className="muted"> {formatSeconds(time)}</span>}
        </div>
        {nodeError && <div className="error-text">{nodeError}</div>}
        <div className="row">
          <button onClick={onRun}>Run node</button>
          <button onClick={onOpen}>Outputs</button>
          <button className="danger" onClick={onRemove}>
            Remove
          </button>
        </div>
      </div>
      {error && (
        <div className="banner error" role="alert" data-testid="form-error">
          {error}
        </div>
      )}
      {saved && <div className="banner ok">Saved.</div>}
      {schema ? (
        <Form
          schema={schema}
          uiSchema={uiSchema}
          formData={formData}
          validator={validator}
          extraErrors={fieldErrors}
          showErrorList={false}
          // The service checks the configuration and its message is shown
          // at the field it names; the form only shapes the values.
          noValidate
          noHtml5Validate
          onChange={(e) => {
            setFormData(e.formData);
            setSaved(false);
          }}
          onSubmit={(e) => void save(e.formData)}
        />
      ) : (
        !error && <div className="muted">Loading form…</div>
      )}
    </div>
  );
}
