import { useEffect, useState } from 'react';
import { Panel, useConnection } from '@xyflow/react';
import { messageOf, type ConnectionRequest } from '../api/client';
import { connectionRequest, edgeNotes, refusal, requestKey } from '../lib/mapping';
import { useEditor } from './store';

/** While a connection is dragged over a port, asks the service whether it may be made. */
export function ConnectionProbe() {
  const validate = useEditor((s) => s.validate);
  const c = useConnection();
  const [state, setState] = useState<{ key: string; text: string; level: 'ok' | 'error' | 'pending' } | null>(null);
  let req: ConnectionRequest | null = null;
  if (c.inProgress && c.fromHandle && c.toHandle && c.toHandle.nodeId !== undefined) {
    const fromSource = c.fromHandle.type === 'source';
    const src = fromSource ? c.fromHandle : c.toHandle;
    const dst = fromSource ? c.toHandle : c.fromHandle;
    req = connectionRequest({ source: src.nodeId, sourceHandle: src.id, target: dst.nodeId, targetHandle: dst.id });
  }
  const key = req ? requestKey(req) : null;
  useEffect(() => {
    if (!req || !key) {
      setState(null);
      return;
    }
    let live = true;
    setState({ key, text: 'Checking…', level: 'pending' });
    validate(req)
      .then((v) => {
        if (!live) return;
        const refused = refusal(v);
        const notes = edgeNotes(v);
        setState({
          key,
          text: refused ?? (notes.length ? `✓ ${notes.join('; ')}` : '✓ Compatible'),
          level: refused ? 'error' : 'ok',
        });
      })
      .catch((e) => live && setState({ key, text: messageOf(e), level: 'error' }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  if (!state || !c.inProgress) return null;
  return (
    <Panel position="top-center" className={`probe ${state.level}`} data-testid="connection-probe">
      {state.text}
    </Panel>
  );
}
