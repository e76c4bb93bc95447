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
