export function freePort(): Promise<number>;
export function startService(opts: {
  buildDir: string;
  cwd: string;
  standin?: boolean;
  env?: Record<string, string>;
}): Promise<{ url: string; standinUrl: string | null; stop: () => Promise<void>; logs: () => string }>;
