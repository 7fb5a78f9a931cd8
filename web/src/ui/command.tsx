import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { copyText } from '../lib/clipboard';

/** A command to type, selectable, with a button that copies it and says so. */
export function CommandToType({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  const shown = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 2_000);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <div className="command">
      <code className="command-text mono" ref={shown}>{command}</code>
      <button type="button" className="btn small"
        onClick={() => void copyText(command, shown.current).then((ok) => ok && setCopied(true))}>
        {copied ? <><Check size={14} aria-hidden /> Copied</> : <><Copy size={14} aria-hidden /> Copy</>}
      </button>
      <span className="sr-only" role="status">{copied ? 'Copied' : ''}</span>
    </div>
  );
}
