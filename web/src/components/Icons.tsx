import type { DeviceKind } from '../format';

type P = { size?: number; className?: string };

const svg = (size: number, className: string | undefined, children: React.ReactNode) => (
  <svg
    width={size}
    height={size}
    viewBox="0 0 24 24"
    fill="none"
    stroke="currentColor"
    strokeWidth={1.8}
    strokeLinecap="round"
    strokeLinejoin="round"
    aria-hidden="true"
    focusable="false"
    className={className}
  >
    {children}
  </svg>
);

export const PhoneIcon = ({ size = 22, className }: P) =>
  svg(size, className, <><rect x="7" y="2.5" width="10" height="19" rx="2.2" /><path d="M11 18.5h2" /></>);
export const ServerIcon = ({ size = 22, className }: P) =>
  svg(size, className, <><rect x="3.5" y="4" width="17" height="6.5" rx="1.6" /><rect x="3.5" y="13.5" width="17" height="6.5" rx="1.6" /><path d="M7 7.25h.01M7 16.75h.01M11 7.25h6M11 16.75h6" /></>);
export const DesktopIcon = ({ size = 22, className }: P) =>
  svg(size, className, <><rect x="2.5" y="3.5" width="19" height="13" rx="1.8" /><path d="M8.5 20.5h7M12 16.5v4" /></>);
export const FolderIcon = ({ size = 18, className }: P) =>
  svg(size, className, <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2.2h8.8A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" />);
export const PlusIcon = ({ size = 16, className }: P) => svg(size, className, <path d="M12 5v14M5 12h14" />);
export const EditIcon = ({ size = 16, className }: P) =>
  svg(size, className, <path d="M4 20h4l10.5-10.5a2.1 2.1 0 0 0-4-4L4 16z" />);
export const UpIcon = ({ size = 16, className }: P) => svg(size, className, <path d="M12 19V5M6 11l6-6 6 6" />);
export const DownIcon = ({ size = 16, className }: P) => svg(size, className, <path d="M12 5v14M6 13l6 6 6-6" />);
export const SunIcon = ({ size = 18, className }: P) =>
  svg(size, className, <><circle cx="12" cy="12" r="4" /><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" /></>);
export const MoonIcon = ({ size = 18, className }: P) =>
  svg(size, className, <path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z" />);
export const ActivityIcon = ({ size = 18, className }: P) => svg(size, className, <path d="M3 12h4l3-8 4 16 3-8h4" />);
export const CloseIcon = ({ size = 16, className }: P) => svg(size, className, <path d="M6 6l12 12M18 6 6 18" />);
export const LogoutIcon = ({ size = 18, className }: P) =>
  svg(size, className, <><path d="M15 4h3.5A1.5 1.5 0 0 1 20 5.5v13a1.5 1.5 0 0 1-1.5 1.5H15" /><path d="M10 16l-4-4 4-4M6 12h10" /></>);
export const MinimizeIcon = ({ size = 14, className }: P) => svg(size, className, <path d="M5 12h14" />);
export const MaximizeIcon = ({ size = 14, className }: P) => svg(size, className, <rect x="5" y="5" width="14" height="14" rx="1" />);
export const RestoreIcon = ({ size = 14, className }: P) =>
  svg(size, className, <><rect x="5" y="8" width="11" height="11" rx="1" /><path d="M8 8V5h11v11h-3" /></>);

export function DeviceIcon({ kind, size }: { kind: DeviceKind; size?: number }) {
  if (kind === 'phone') return <PhoneIcon size={size} />;
  if (kind === 'server') return <ServerIcon size={size} />;
  return <DesktopIcon size={size} />;
}
