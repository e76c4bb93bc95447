// Sending a data file to a file_input node. The file streams as the raw body,
// so its size is bounded by the node's own file-size limit rather than the
// JSON request cap, and the browser reports progress as it goes.
import { apiBase, ApiError, detailOf } from './client';

export interface UploadAnswer {
  file_path: string;
  bytes: number;
  columns: string[];
}

export function uploadPath(workflowId: string, nodeId: string): string {
  return `${apiBase}/workflows/${encodeURIComponent(workflowId)}/file_input/${encodeURIComponent(nodeId)}/upload-stream`;
}

/** Sends the file; `onProgress` gets the fraction sent. Rejects with the service's message. */
export function uploadFile(
  workflowId: string,
  nodeId: string,
  file: File,
  opts: { overwrite?: boolean; onProgress?: (fraction: number) => void; signal?: AbortSignal } = {},
): Promise<UploadAnswer> {
  return new Promise((resolve, reject) => {
    const q = new URLSearchParams({ file_name: file.name, overwrite: String(Boolean(opts.overwrite)) });
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `${uploadPath(workflowId, nodeId)}?${q}`);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => e.lengthComputable && opts.onProgress?.(e.loaded / e.total);
    xhr.onload = () => {
      let body: unknown = xhr.responseText;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        // Not JSON: the text is the message.
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body as UploadAnswer);
      else reject(new ApiError(xhr.status, detailOf(body, xhr.status)));
    };
    xhr.onerror = () => reject(new Error(`The upload of ${file.name} was cut off: check that the service runs and try again`));
    xhr.onabort = () => reject(new Error(`The upload of ${file.name} was stopped`));
    opts.signal?.addEventListener('abort', () => xhr.abort());
    xhr.send(file);
  });
}
