import { createContext, useContext, type Dispatch } from 'react';
import type { ApiClient } from './api';
import type { Session } from './session';
import type { Action, State } from './store';

export interface AppContextValue {
  state: State;
  dispatch: Dispatch<Action>;
  session: Session;
  api: ApiClient;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const v = useContext(AppContext);
  if (!v) throw new Error('useApp outside the application');
  return v;
}

/** Asks the desktop to open a link; the page opens it itself when that fails. */
export async function openExternal(api: ApiClient, url: string): Promise<void> {
  try {
    await api.request('POST', '/api/open-url', { url });
  } catch {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}
