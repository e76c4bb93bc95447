// The service's refusal of a configuration, turned into one sentence per
// field: "Z threshold must be greater than 0" rather than the record's
// validation dump, so that each can stand at its field.
export interface FieldMessage {
  /** Top-level field, or null for the record as a whole. */
  field: string | null;
  text: string;
}

const RULES: [RegExp, (m: RegExpMatchArray) => string][] = [
  [/^Input should be greater than or equal to (.+)$/, (m) => `must be at least ${m[1]}`],
  [/^Input should be greater than (.+)$/, (m) => `must be greater than ${m[1]}`],
  [/^Input should be less than or equal to (.+)$/, (m) => `must be at most ${m[1]}`],
  [/^Input should be less than (.+)$/, (m) => `must be less than ${m[1]}`],
  [/^Input should be a valid integer.*$/, () => 'must be a whole number'],
  [/^Input should be a valid number.*$/, () => 'must be a number'],
  [/^Input should be a valid boolean.*$/, () => 'must be true or false'],
  [/^Input should be a valid string.*$/, () => 'must be a text'],
  [/^Input should be a valid (list|array).*$/, () => 'must be a list'],
  [/^Input should be (.+)$/, (m) => `must be ${m[1]}`],
  [/^Field required$/, () => 'is required'],
  [/^Value error, (.+)$/, (m) => m[1]],
];

/** "z_threshold" → "Z threshold", unless the schema gives the field a title. */
export function fieldLabel(name: string, titles: Record<string, string> = {}): string {
  const t = titles[name] ?? name.replace(/_/g, ' ');
  const lower = t.charAt(0).toUpperCase() + t.slice(1).toLowerCase();
  return lower;
}

function sentence(field: string | null, msg: string, titles: Record<string, string>): string {
  for (const [re, say] of RULES) {
    const m = msg.match(re);
    if (m) {
      const said = say(m);
      if (!field) return /^(must|is) /.test(said) ? `The value ${said}` : said;
      return /^(must|is) /.test(said) ? `${fieldLabel(field, titles)} ${said}` : `${fieldLabel(field, titles)}: ${said}`;
    }
  }
  return field ? `${fieldLabel(field, titles)}: ${msg}` : msg;
}

/**
 * Reads "… N validation error(s) for Record\nloc\n  msg\n…" into sentences
 * by field. Any other message stays whole, at the field it names if exactly
 * one field name occurs in it as a word.
 */
export function configErrors(message: string, fields: string[], titles: Record<string, string> = {}): FieldMessage[] {
  const at = message.search(/\d+ validation errors? for \S+/);
  if (at >= 0) {
    const lines = message.slice(at).split('\n').slice(1);
    const out: FieldMessage[] = [];
    for (let i = 0; i + 1 < lines.length; i += 2) {
      const loc = lines[i].trim();
      const msg = lines[i + 1].trim();
      const top = loc === '(record)' ? null : loc.split('.')[0];
      const field = top && fields.includes(top) ? top : null;
      out.push({ field, text: sentence(field, msg, titles) });
    }
    if (out.length) return out;
  }
  const text = message.replace(/^Failed to update node config: /, '');
  const named = fields.filter((f) => new RegExp(`(^|[^A-Za-z0-9_])${f}($|[^A-Za-z0-9_])`).test(text));
  return [{ field: named.length === 1 ? named[0] : null, text }];
}
