import { useState } from 'react';
import { useApp } from '../context';
import { formatLogTime } from '../format';

export const LOG_FILTER_KEY = 'tessary_log_filter';
export const LOG_LEVELS = ['ALL', 'ERROR', 'WARN', 'INFO', 'DEBUG'] as const;
type Filter = (typeof LOG_LEVELS)[number];

function storedFilter(): Filter {
  try {
    const v = localStorage.getItem(LOG_FILTER_KEY);
    return (LOG_LEVELS as readonly string[]).includes(v ?? '') ? (v as Filter) : 'ALL';
  } catch {
    return 'ALL';
  }
}

function copyBySelection(text: string): boolean {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

export function LogBar() {
  const { state, dispatch } = useApp();
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState<Filter>(storedFilter);
  const [copied, setCopied] = useState('');
  const shown = filter === 'ALL' ? state.logs : state.logs.filter((l) => l.level.toUpperCase() === filter);
  const latest = state.logs[0];

  const copy = async () => {
    const text = shown.map((l) => `${l.timestamp} ${l.level} [${l.category}] ${l.message}`).join('\n');
    try {
      await navigator.clipboard.writeText(text);
      setCopied('Copied');
    } catch {
      // The clipboard API needs a secure context; a page opened over plain
      // http from another machine falls back to a selection copy.
      setCopied(copyBySelection(text) ? 'Copied' : 'Copy failed');
    }
    setTimeout(() => setCopied(''), 1500);
  };

  return (
    <section className={open ? 'logbar open' : 'logbar'} data-testid="log-bar" aria-label="Node log">
      <div className="logbar-head">
        <button
          type="button"
          className="btn small ghost"
          data-testid="log-toggle"
          aria-expanded={open}
          aria-controls="log-list"
          onClick={() => setOpen((o) => !o)}
        >
          {open ? '▾' : '▸'} Logs <span className="count">{state.logs.length}</span>
        </button>
        {!open && latest && (
          <span className={`log-peek lvl-${latest.level.toLowerCase()}`}>
            {latest.level} [{latest.category}] {latest.message}
          </span>
        )}
        <span className="grow" />
        <label className="sr-only" htmlFor="log-filter">
          Log level
        </label>
        <select
          id="log-filter"
          data-testid="log-filter"
          value={filter}
          onChange={(e) => {
            const v = e.target.value as Filter;
            setFilter(v);
            try {
              localStorage.setItem(LOG_FILTER_KEY, v);
            } catch {
              // storage may be unavailable; the choice then lasts for this page
            }
          }}
        >
          {LOG_LEVELS.map((l) => (
            <option key={l} value={l}>
              {l}
            </option>
          ))}
        </select>
        <button type="button" className="btn small ghost" data-testid="log-copy" onClick={copy}>
          {copied || 'Copy'}
        </button>
        <button type="button" className="btn small ghost" data-testid="log-clear" onClick={() => dispatch({ type: 'clearLogs' })}>
          Clear
        </button>
      </div>
      {open && (
        <ol className="log-list" id="log-list">
          {shown.length === 0 && <li className="muted small pad">No log entries{filter === 'ALL' ? '' : ` at ${filter}`}.</li>}
          {shown.map((l) => (
            <li key={l.seq} className={`log-entry lvl-${l.level.toLowerCase()}`} data-testid="log-entry">
              <time>{formatLogTime(l.timestamp)}</time>
              <span className="lvl">{l.level}</span>
              <span className="cat">{l.category}</span>
              <span className="msg">{l.message}</span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
