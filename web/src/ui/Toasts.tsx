import { Toast, Toaster } from '@ark-ui/react/toast';
import { X } from 'lucide-react';
import { useEffect } from 'react';
import { toaster } from '../lib/toast';

export function Toasts() {
  // Toast timers wait while the window is in the background.
  useEffect(() => {
    const pause = () => toaster.pause();
    const resume = () => toaster.resume();
    window.addEventListener('blur', pause);
    window.addEventListener('focus', resume);
    return () => {
      window.removeEventListener('blur', pause);
      window.removeEventListener('focus', resume);
    };
  }, []);
  return (
    <Toaster toaster={toaster} className="toaster">
      {(t) => (
        <Toast.Root
          className="toast" key={t.id}
          role={t.type === 'error' ? 'alert' : 'status'}
          aria-live={t.type === 'error' ? 'assertive' : 'polite'}
        >
          <div className="toast-text">
            <Toast.Title className="toast-title">{t.title}</Toast.Title>
            {t.description && <Toast.Description className="toast-desc">{t.description}</Toast.Description>}
          </div>
          <Toast.CloseTrigger className="icon-button" aria-label="Dismiss">
            <X size={16} aria-hidden />
          </Toast.CloseTrigger>
        </Toast.Root>
      )}
    </Toaster>
  );
}
