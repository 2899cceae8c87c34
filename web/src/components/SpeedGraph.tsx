import type { SpeedSample } from '../store';
import { MAX_SPEED_SAMPLES } from '../store';
import { formatRate } from '../format';

const W = 300;
const H = 90;

function path(values: number[], max: number): string {
  if (values.length === 0) return '';
  const step = W / (MAX_SPEED_SAMPLES - 1);
  // The newest sample sits at the right edge; older ones trail to the left.
  const offset = MAX_SPEED_SAMPLES - values.length;
  return values
    .map((v, i) => {
      const x = (offset + i) * step;
      const y = H - 4 - (v / max) * (H - 10);
      return `${i === 0 ? 'M' : 'L'}${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
}

export function SpeedGraph({ history }: { history: SpeedSample[] }) {
  const up = history.map((s) => s.up);
  const down = history.map((s) => s.down);
  const max = Math.max(1024, ...up, ...down);
  const upPath = path(up, max);
  const downPath = path(down, max);
  const area = (p: string, n: number) =>
    p ? `${p} L${W},${H} L${((MAX_SPEED_SAMPLES - n) * W) / (MAX_SPEED_SAMPLES - 1)},${H} Z` : '';
  const last = history[history.length - 1];
  return (
    <figure className="graph">
      <svg
        data-testid="speed-graph"
        viewBox={`0 0 ${W} ${H}`}
        preserveAspectRatio="none"
        role="img"
        aria-label={`Transfer speed over the last ${history.length} samples: up ${formatRate(last?.up ?? 0)}, down ${formatRate(last?.down ?? 0)}`}
      >
        <line x1="0" x2={W} y1={H / 2} y2={H / 2} className="grid" />
        <line x1="0" x2={W} y1={H - 4} y2={H - 4} className="grid" />
        {downPath && <path d={area(downPath, down.length)} className="area down" />}
        {upPath && <path d={area(upPath, up.length)} className="area up" />}
        {downPath && <path d={downPath} className="line down" data-series="down" />}
        {upPath && <path d={upPath} className="line up" data-series="up" />}
      </svg>
      <figcaption>
        <span className="legend up">Upload</span>
        <span className="legend down">Download</span>
        <span className="muted">peak {formatRate(Math.max(0, ...up, ...down))}</span>
      </figcaption>
    </figure>
  );
}
