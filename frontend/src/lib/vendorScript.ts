// Libraries that arrive as one large, already minified browser script (the
// plotting library, the graph layout engine) are copied into the build as
// they are and loaded with a <script> tag the first time they are needed:
// bundling them would parse and minify megabytes again on every build.

const loading = new Map<string, Promise<unknown>>();

/** Runs the script at `url` once and gives the global it defines as `name`. */
export function loadVendorScript<T>(url: string, name: string): Promise<T> {
  let promise = loading.get(url);
  if (!promise) {
    promise = new Promise<unknown>((resolve, reject) => {
      const script = document.createElement('script');
      script.src = url;
      script.async = true;
      script.onload = () => {
        const value = (window as unknown as Record<string, unknown>)[name];
        if (value === undefined) reject(new Error(`${url} did not define ${name}`));
        else resolve(value);
      };
      script.onerror = () => reject(new Error(`Could not load ${url}; reload the page to try again`));
      document.head.appendChild(script);
    });
    // A failed load may be tried again later (a network blip).
    promise.catch(() => loading.delete(url));
    loading.set(url, promise);
  }
  return promise as Promise<T>;
}
