import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import Form from '@rjsf/core';
import validator from '@rjsf/validator-ajv8';
import type { ErrorSchema, FieldProps, RJSFSchema, UiSchema, WidgetProps } from '@rjsf/utils';
import { Play, SquareArrowOutUpRight, Trash2, Upload } from 'lucide-react';
import { api, ok, messageOf, type NodeResponse } from '../api/client';
import { formatSeconds } from '../lib/events';
import { hiddenFields, modeFields, prepareSchema } from '../lib/schemaForm';
import { configErrors, type FieldMessage } from '../lib/configErrors';
import { useEditor } from '../editor/store';
import { useChoices, type Choice } from '../editor/choices';
import { PortConnections } from '../editor/PortConnections';
import { ExecutorPicker } from './ExecutorPicker';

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

type Values = Record<string, unknown>;
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/** How long typing rests before the change goes to the service. */
const SETTLE_MS = 450;

/**
 * A node's configuration, in a form generated from its node type's schema.
 * Changes go to the service as the user types (once typing rests) and the
 * service checks them; a refused value stays in its field with a sentence
 * saying why. Leaving the node sends what is still pending.
 */
export function Inspector({ node, onPickFile }: { node: NodeResponse; onPickFile: (f: File) => void }) {
  const info = useEditor((s) => s.registry[node.node_type]);
  const run = useEditor((s) => s.run.nodes[node.node_id]);
  const outdated = useEditor((s) => Boolean(s.outdated[node.node_id]));
  const configure = useEditor((s) => s.configure);
  const runNode = useEditor((s) => s.runNode);
  const openOutputs = useEditor((s) => s.openOutputs);
  const removeNodes = useEditor((s) => s.removeNodes);
  const workflowId = useEditor((s) => s.workflowId);
  const [schema, setSchema] = useState<RJSFSchema | null>(null);
  const [formData, setFormData] = useState<Values>(node.config as Values);
  const [errors, setErrors] = useState<FieldMessage[]>([]);
  const [state, setState] = useState<'saved' | 'pending' | 'saving' | 'refused' | null>(null);
  const sent = useRef<Values>(node.config as Values);
  const pending = useRef<Values | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const choices = useChoices(node);

  useEffect(() => {
    schemaOf(node.node_type).then(setSchema, (e) => setErrors([{ field: null, text: messageOf(e) }]));
  }, [node.node_type]);

  // Another hand (an undo, a drop of a file) changed the configuration: the
  // form shows it unless the user's own change is on its way.
  useEffect(() => {
    if (!pending.current && !same(node.config, sent.current)) {
      sent.current = node.config as Values;
      setFormData(node.config as Values);
    }
  }, [node.config]);

  const fields = useMemo(() => Object.keys((schema?.properties as Values | undefined) ?? {}), [schema]);
  const titles = useMemo(
    () =>
      Object.fromEntries(
        Object.entries((schema?.properties ?? {}) as Record<string, { title?: string }>).map(([k, v]) => [k, v.title ?? k]),
      ),
    [schema],
  );

  const send = useCallback(async () => {
    timer.current = null;
    const data = pending.current;
    if (!data) return;
    pending.current = null;
    // Only what changed: a shallow merge on the service's side.
    const changed = Object.fromEntries(Object.entries(data).filter(([k, v]) => !same(v, sent.current[k])));
    if (!Object.keys(changed).length) return setState(null);
    setState('saving');
    try {
      const n = await configure(node.node_id, changed);
      sent.current = n.config as Values;
      setErrors([]);
      setState(pending.current ? 'pending' : 'saved');
    } catch (e) {
      setErrors(configErrors(messageOf(e), fields, titles));
      setState('refused');
    }
  }, [configure, node.node_id, fields, titles]);

  // Leaving the node: whatever is still waiting goes now.
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      if (pending.current) void send();
    },
    [send],
  );

  const change = (data: Values) => {
    setFormData(data);
    pending.current = data;
    setState('pending');
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void send(), SETTLE_MS);
  };

  const rules = useMemo(() => modeFields(schema), [schema]);
  const uiSchema = useMemo(() => {
    const ui: UiSchema = {
      'ui:submitButtonOptions': { norender: true },
      description: { 'ui:widget': 'textarea' },
      // Fixed for a node's life: shown by the node's header, not edited here.
    };
    for (const f of hiddenFields(rules, formData)) ui[f] = { 'ui:widget': 'hidden' };
    for (const [f, options] of Object.entries(choices)) {
      const prop = (schema?.properties as Record<string, { type?: unknown }> | undefined)?.[f];
      if (!prop || !options.length) continue;
      const isList = prop.type === 'array' || (Array.isArray(prop.type) && prop.type.includes('array'));
      ui[f] = isList
        ? { 'ui:field': 'choiceList', 'ui:options': { choices: options } }
        : { 'ui:widget': 'choice', 'ui:options': { choices: options } };
    }
    return ui;
  }, [rules, formData, choices, schema]);

  const fieldErrors = useMemo(() => {
    const es: Record<string, { __errors: string[] }> = {};
    for (const e of errors) if (e.field) (es[e.field] ??= { __errors: [] }).__errors.push(e.text);
    return es as ErrorSchema;
  }, [errors]);
  const general = errors.filter((e) => !e.field || !fields.includes(e.field));

  const status = run?.status ?? node.status;
  const time = run ? run.executionTime : (node.execution_time ?? null);
  const nodeError = run ? run.error : (node.error_message ?? null);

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
          {outdated && status !== 'running' && (
            <span className="badge status-outdated" title="The configuration changed since these outputs were made">
              out of date
            </span>
          )}
          {time !== null && <span className="muted"> {formatSeconds(time)}</span>}
        </div>
        {nodeError && <div className="error-text">{nodeError}</div>}
        <div className="row">
          <button onClick={() => void runNode(node.node_id)}>
            <Play size={14} aria-hidden="true" /> Run node
          </button>
          <button onClick={() => openOutputs(node.node_id)}>
            <SquareArrowOutUpRight size={14} aria-hidden="true" /> Outputs
          </button>
          <button className="danger" onClick={() => void removeNodes([node.node_id])}>
            <Trash2 size={14} aria-hidden="true" /> Remove
          </button>
        </div>
        <ExecutorPicker workflowId={workflowId} nodeId={node.node_id} status={status} />
        {node.node_type === 'file_input' && <FilePicker onPick={onPickFile} />}
      </div>
      <PortConnections node={node} />
      <div className="form-state" aria-live="polite" data-testid="form-state">
        {state === 'pending' || state === 'saving' ? 'Saving…' : state === 'saved' ? 'Saved' : state === 'refused' ? 'Not saved: see below' : ''}
      </div>
      {general.map((e) => (
        <div key={e.text} className="banner error" role="alert" data-testid="form-error">
          {e.text}
        </div>
      ))}
      {schema ? (
        <Form
          schema={schema}
          uiSchema={uiSchema}
          formData={formData}
          validator={validator}
          extraErrors={fieldErrors}
          showErrorList={false}
          widgets={choiceWidgets}
          fields={choiceFields}
          // The service checks the configuration and its message is shown
          // at the field it names; the form only shapes the values.
          noValidate
          noHtml5Validate
          onChange={(e) => change(e.formData as Values)}
          onSubmit={() => void send()}
        />
      ) : (
        !errors.length && <div className="muted">Loading form…</div>
      )}
    </div>
  );
}

function FilePicker({ onPick }: { onPick: (f: File) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  return (
    <div
      className={`file-drop ${over ? 'over' : ''}`}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        const f = e.dataTransfer.files[0];
        if (f) onPick(f);
      }}
    >
      <button onClick={() => input.current?.click()}>
        <Upload size={14} aria-hidden="true" /> Choose a data file…
      </button>
      <span className="muted small"> or drop a CSV or JSON file here</span>
      <input
        ref={input}
        type="file"
        accept=".csv,.json,.txt,text/csv,application/json"
        hidden
        data-testid="file-picker"
        onChange={(e) => {
          const f = e.target.files?.[0];
          if (f) onPick(f);
          e.target.value = '';
        }}
      />
    </div>
  );
}

// Choices taken from the data (column names, run ids, evaluations): a select
// for one value, checkboxes for a list; a value the data no longer has stays
// shown, so nothing is dropped silently.

function ChoiceWidget({ id, value, onChange, options, disabled, readonly }: WidgetProps) {
  const choices = (options.choices ?? []) as Choice[];
  const known = choices.some((c) => String(c.value) === String(value));
  return (
    <select
      id={id}
      value={value === null || value === undefined ? '' : String(value)}
      disabled={disabled || readonly}
      onChange={(e) => {
        const c = choices.find((x) => String(x.value) === e.target.value);
        onChange(e.target.value === '' ? null : (c?.value ?? e.target.value));
      }}
    >
      <option value="">(none)</option>
      {!known && value !== null && value !== undefined && value !== '' && <option value={String(value)}>{String(value)} (not in the data)</option>}
      {choices.map((c) => (
        <option key={String(c.value)} value={String(c.value)}>
          {c.label}
        </option>
      ))}
    </select>
  );
}

function ChoiceListField({ formData, onChange, uiSchema, schema, idSchema, disabled, readonly }: FieldProps) {
  const choices = ((uiSchema?.['ui:options'] as { choices?: Choice[] } | undefined)?.choices ?? []) as Choice[];
  const value = (Array.isArray(formData) ? formData : []) as unknown[];
  const has = (v: unknown) => value.some((x) => String(x) === String(v));
  const extra = value.filter((v) => !choices.some((c) => String(c.value) === String(v)));
  const toggle = (v: unknown) => onChange(has(v) ? value.filter((x) => String(x) !== String(v)) : [...value, v]);
  return (
    <fieldset className="choice-list" id={idSchema.$id}>
      <legend>{schema.title}</legend>
      {schema.description && <p className="field-description">{schema.description}</p>}
      <div className="choice-items">
        {[...choices, ...extra.map((v) => ({ value: v as string | number, label: `${String(v)} (not in the data)` }))].map((c) => (
          <label key={String(c.value)}>
            <input type="checkbox" checked={has(c.value)} disabled={disabled || readonly} onChange={() => toggle(c.value)} /> {c.label}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

const choiceWidgets = { choice: ChoiceWidget };
const choiceFields = { choiceList: ChoiceListField };
