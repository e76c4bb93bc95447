/** Hands the browser a text to save under a file name. */
export function downloadText(fileName: string, text: string, type: string) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The click has started the download; the object can go once it is read.
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
