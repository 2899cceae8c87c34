// Every call of the dashboard goes through here so that the bearer token is
// added in one place and a refused token ends the session in one place.

export class ApiError extends Error {
  /** What the node said, or "" when its reply carried no message. */
  readonly detail: string;
  constructor(
    detail: string,
    readonly status: number,
  ) {
    super(detail || `HTTP ${status}`);
    this.detail = detail;
  }
}

/**
 * What to tell the user of a failed call: the node's own text, else
 * `fallback`; a call that got no reply is a connection error.
 */
export function failureText(e: unknown, fallback: string): string {
  if (e instanceof ApiError) return e.detail || fallback;
  return 'Connection error';
}

export interface ApiClient {
  request<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
}

/** The message of a failed reply: the node answers {"error":"..."} or plain text. */
export function errorText(body: string): string {
  const text = body.trim();
  if (!text) return '';
  try {
    const j = JSON.parse(text) as unknown;
    if (j && typeof j === 'object' && typeof (j as { error?: unknown }).error === 'string') {
      return (j as { error: string }).error;
    }
  } catch {
    // plain text reply
  }
  return text;
}

export function createApi(
  getToken: () => string | null,
  onUnauthorized: () => void,
  fetchImpl: typeof fetch = (...a) => fetch(...a),
): ApiClient {
  return {
    async request<T>(method: string, path: string, body?: unknown): Promise<T> {
      const headers: Record<string, string> = {};
      const token = getToken();
      if (token) headers.Authorization = `Bearer ${token}`;
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      const res = await fetchImpl(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) {
        if (res.status === 401) onUnauthorized();
        throw new ApiError(errorText(text), res.status);
      }
      if (!text.trim()) return null as T;
      try {
        return JSON.parse(text) as T;
      } catch {
        return text as T;
      }
    },
  };
}
