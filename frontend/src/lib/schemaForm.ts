// Preparation of a node type's configuration schema (JSON Schema 2020-12, as
// the service generates it) for the generated form: optional values written
// as anyOf [T, null] become nullable T, so that the form shows one field of T
// instead of a choice between two options; numeric bounds are added to the
// field's description so that they are visible before a value is refused.
type Json = Record<string, unknown>;

const isObj = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);

function boundsText(s: Json): string | null {
  const parts: string[] = [];
  if (typeof s.minimum === 'number') parts.push(`≥ ${s.minimum}`);
  if (typeof s.exclusiveMinimum === 'number') parts.push(`> ${s.exclusiveMinimum}`);
  if (typeof s.maximum === 'number') parts.push(`≤ ${s.maximum}`);
  if (typeof s.exclusiveMaximum === 'number') parts.push(`< ${s.exclusiveMaximum}`);
  return parts.length ? parts.join(', ') : null;
}

export function prepareSchema(schema: unknown): unknown {
  if (Array.isArray(schema)) return schema.map(prepareSchema);
  if (!isObj(schema)) return schema;
  let s: Json = {};
  for (const [k, v] of Object.entries(schema)) s[k] = prepareSchema(v);

  const anyOf = s.anyOf;
  if (Array.isArray(anyOf) && anyOf.length === 2) {
    const nonNull = anyOf.filter((a) => !(isObj(a) && a.type === 'null'));
    if (nonNull.length === 1 && isObj(nonNull[0])) {
      const inner = nonNull[0];
      const rest = { ...s };
      delete rest.anyOf;
      if (typeof inner.type === 'string') {
        s = { ...inner, ...rest, type: [inner.type, 'null'] };
      } else {
        // A nullable reference: the form edits the referenced record.
        s = { ...inner, ...rest };
      }
    }
  }

  const bounds = boundsText(s);
  if (bounds) {
    const d = typeof s.description === 'string' ? s.description : '';
    s.description = d ? `${d} (${bounds})` : `Allowed: ${bounds}`;
  }
  return s;
}

/**
 * The fields of a configuration that a service message names, for showing
 * the message at the field: the top-level property names that occur in it as
 * whole words.
 */
export function fieldsNamed(message: string, schema: unknown): string[] {
  if (!isObj(schema) || !isObj(schema.properties)) return [];
  return Object.keys(schema.properties).filter((name) =>
    new RegExp(`(^|[^A-Za-z0-9_])${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}($|[^A-Za-z0-9_])`).test(message),
  );
}

/**
 * For each field that only one mode uses, the mode field and the values under
 * which it applies. A field belongs to a mode when its description starts with
 * the mode's value ("zscore: …", "stack mode: …", "Kriging trend"), when its
 * name does ("rbf_shape"), or when every value it names in parentheses is a
 * mode ("… (scatter, histogram)").
 */
export function modeFields(schema: unknown): Record<string, { field: string; values: string[] }> {
  if (!isObj(schema) || !isObj(schema.properties)) return {};
  const props = schema.properties as Record<string, Json>;
  const defs = (isObj(schema.$defs) ? schema.$defs : {}) as Record<string, Json>;
  const enumOf = (p: Json): string[] | null => {
    const ref = typeof p.$ref === 'string' ? defs[p.$ref.replace('#/$defs/', '')] : p;
    return ref && Array.isArray(ref.enum) ? (ref.enum as unknown[]).map(String) : null;
  };
  const modes = Object.entries(props)
    .map(([name, p]) => [name, enumOf(p)] as const)
    .filter((m): m is readonly [string, string[]] => !!m[1] && m[1].length > 1);
  const out: Record<string, { field: string; values: string[] }> = {};
  for (const [name, p] of Object.entries(props)) {
    const text = typeof p.description === 'string' ? p.description : '';
    for (const [mode, values] of modes) {
      if (mode === name) continue;
      const lead = text.match(/^([A-Za-z_]+)(?: mode)?[:\s]/)?.[1]?.toLowerCase();
      let hit = values.filter((v) => v.toLowerCase() === lead || name.startsWith(`${v}_`));
      if (!hit.length) {
        const listed = [...text.matchAll(/\(([^()]+)\)/g)].flatMap((m) => m[1].split(/,\s*/));
        const all = listed.filter((w) => values.includes(w.trim()));
        if (all.length && all.length === listed.length) hit = all.map((w) => w.trim());
      }
      if (hit.length) {
        out[name] = { field: mode, values: hit };
        break;
      }
    }
  }
  return out;
}

/** The fields to hide for the configuration's current modes. */
export function hiddenFields(rules: ReturnType<typeof modeFields>, config: Record<string, unknown>): string[] {
  return Object.entries(rules)
    .filter(([, r]) => config[r.field] !== undefined && !r.values.includes(String(config[r.field])))
    .map(([name]) => name);
}
