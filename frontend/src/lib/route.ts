// The view shown is kept in the address's fragment, so a reload comes back
// to it: #/workflow/<id>, #/pools, or nothing for the start page.
import { useEffect, useState } from 'react';

export type Route = { view: 'home' } | { view: 'workflow'; id: string } | { view: 'pools' };

export function parseRoute(hash: string): Route {
  const h = hash.replace(/^#\/?/, '');
  const [head, ...rest] = h.split('/');
  if (head === 'workflow' && rest[0]) return { view: 'workflow', id: decodeURIComponent(rest[0]) };
  if (head === 'pools') return { view: 'pools' };
  return { view: 'home' };
}

export function go(route: Route) {
  window.location.hash =
    route.view === 'workflow' ? `#/workflow/${encodeURIComponent(route.id)}` : route.view === 'pools' ? '#/pools' : '#/';
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(window.location.hash));
  useEffect(() => {
    const on = () => setRoute(parseRoute(window.location.hash));
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return route;
}
