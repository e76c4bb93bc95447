import { useCallback, useState } from 'react';
import { X } from 'lucide-react';
import { ApiError, messageOf } from '../api/client';
import { uploadFile } from '../api/uploads';
import type { XY } from '../lib/mapping';
import { useEditorStore } from './store';

export interface Upload {
  id: number;
  name: string;
  fraction: number;
  stop: () => void;
}

const DATA_FILE = /\.(csv|json|txt)$/i;
let nextId = 1;

/**
 * Files brought to the editor: dropped on the canvas (a new file_input node
 * loads each), dropped on or picked for a file_input node (that node loads
 * it). Each streams to the service with its progress shown; the node is set
 * to the stored file once it is complete.
 */
export function useUploads() {
  const store = useEditorStore();
  const [list, setList] = useState<Upload[]>([]);

  const send = useCallback(
    async (file: File, nodeId: string): Promise<string | null> => {
      const s = store.getState();
      const controller = new AbortController();
      const id = nextId++;
      const update = (fraction: number) => setList((l) => l.map((u) => (u.id === id ? { ...u, fraction } : u)));
      setList((l) => [...l, { id, name: file.name, fraction: 0, stop: () => controller.abort() }]);
      try {
        const opts = { onProgress: update, signal: controller.signal };
        let answer;
        try {
          answer = await uploadFile(s.workflowId, nodeId, file, opts);
        } catch (e) {
          // A file of that name is already there: replacing it is the user's call.
          if (!(e instanceof ApiError && (e.status === 409 || /uploaded before/.test(e.detail)))) throw e;
          if (!window.confirm(`${file.name} was uploaded before. Replace it with this file?`)) {
            store
              .getState()
              .showToast(`${file.name} was not loaded: the file uploaded before under that name was kept. Rename the file to load both.`, 'info');
            return null;
          }
          answer = await uploadFile(s.workflowId, nodeId, file, { ...opts, overwrite: true });
        }
        return answer.file_path;
      } catch (e) {
        store.getState().showToast(`${file.name} was not uploaded: ${messageOf(e)}`);
        return null;
      } finally {
        setList((l) => l.filter((u) => u.id !== id));
      }
    },
    [store],
  );

  /** Loads the file into an existing file_input node. */
  const toNode = useCallback(
    async (file: File, nodeId: string) => {
      const path = await send(file, nodeId);
      if (!path) return;
      try {
        await store.getState().configure(nodeId, { file_path: path });
      } catch (e) {
        store.getState().fail(e);
      }
    },
    [store, send],
  );

  const drop = useCallback(
    async (files: File[], at: XY, onNode: string | null) => {
      const s = store.getState();
      const usable = files.filter((f) => DATA_FILE.test(f.name));
      if (usable.length < files.length)
        s.showToast(`Only CSV and JSON data files can be loaded: ${files.filter((f) => !usable.includes(f)).map((f) => f.name).join(', ')} left out`);
      const target = onNode && s.configs[onNode]?.node_type === 'file_input' ? onNode : null;
      if (target && usable[0]) return toNode(usable[0], target);
      for (const [i, file] of usable.entries()) {
        // The node first, since the file goes to a node; adding it, the
        // upload and setting it are then one step to undo.
        const nodeId = await store.getState().addNode('file_input', { x: at.x + 30 * i, y: at.y + 30 * i });
        if (!nodeId) return;
        const path = await send(file, nodeId);
        if (!path) {
          // Nothing was loaded (the user kept an earlier file, stopped the
          // upload, or it failed and said why): no empty node stays behind,
          // and adding and removing it leave no step to undo.
          if (store.getState().configs[nodeId]) {
            await store.getState().removeNodes([nodeId]);
            store.getState().forgetLast(2);
          }
          continue;
        }
        try {
          await store.getState().configure(nodeId, { file_path: path, name: file.name.replace(/\.[^.]+$/, '') });
          store.getState().mergeLast(2, `Load ${file.name}`);
        } catch (e) {
          store.getState().fail(e);
        }
      }
    },
    [store, send, toNode],
  );

  return { list, drop, toNode };
}

/** Each file on its way, with a bar and a way to stop it. */
export function UploadProgress({ uploads }: { uploads: Upload[] }) {
  if (!uploads.length) return null;
  return (
    <div className="uploads" aria-live="polite">
      {uploads.map((u) => (
        <div key={u.id} className="upload" data-testid="upload-progress">
          <span className="upload-name">{u.name}</span>
          <progress max={1} value={u.fraction} aria-label={`Uploading ${u.name}`} />
          <span className="muted">{Math.round(u.fraction * 100)}%</span>
          <button className="icon" aria-label={`Stop uploading ${u.name}`} onClick={u.stop}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      ))}
    </div>
  );
}
