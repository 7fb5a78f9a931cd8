import { useCallback, useEffect, useRef, useState } from 'react';
import type { ApiDevice } from '../backend/types';
import { withBackend } from './backend';
import { displayText } from './format';

export type AdminDevices = {
  list: ApiDevice[] | null;
  loading: boolean;
  error: string | null;
  load: () => Promise<void>;
};

/**
 * The tailnet's devices as the administration API lists them, read when a token comes and again
 * on `load`. A failed read keeps the last list and says why in `error`.
 */
export function useAdminDevices(hasKey: boolean): AdminDevices {
  const [list, setList] = useState<ApiDevice[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => { alive.current = false; };
  }, []);

  const load = useCallback(async () => {
    if (!hasKey) {
      setList(null);
      return;
    }
    setLoading(true);
    setError(null);
    try {
      const devices = await withBackend((b) => b.adminDevices());
      if (alive.current) setList(devices);
    } catch (err) {
      if (alive.current) setError(displayText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [hasKey]);
  useEffect(() => { void load(); }, [load]);

  return { list, loading, error, load };
}
