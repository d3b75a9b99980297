// Inline glyphs, drawn with the current text colour.

interface IconProps {
  size?: number;
  class?: string;
}

function svg(
  size: number,
  cls: string | undefined,
  children: preact.ComponentChildren,
  fill = false,
) {
  return (
    <svg
      class={cls}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill ? "currentColor" : "none"}
      stroke={fill ? "none" : "currentColor"}
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const BoltIcon = ({ size = 24, class: c }: IconProps) =>
  svg(size, c, <path d="M13 2 4 14h7l-1 8 9-12h-7l1-8z" />, true);

export const ClockIcon = ({ size = 16, class: c }: IconProps) =>
  svg(
    size,
    c,
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3 2" />
    </>,
  );

export const PlayIcon = ({ size = 20, class: c }: IconProps) =>
  svg(
    size,
    c,
    <path d="M8 5.5v13a1 1 0 0 0 1.5.9l10-6.5a1 1 0 0 0 0-1.7l-10-6.5A1 1 0 0 0 8 5.5z" />,
    true,
  );

export const StopIcon = ({ size = 18, class: c }: IconProps) =>
  svg(size, c, <rect x="6" y="6" width="12" height="12" rx="2" />, true);

export const SearchIcon = ({ size = 14, class: c }: IconProps) =>
  svg(
    size,
    c,
    <>
      <circle cx="11" cy="11" r="7" />
      <path d="m20 20-3.5-3.5" />
    </>,
  );

export const LogoutIcon = ({ size = 16, class: c }: IconProps) =>
  svg(
    size,
    c,
    <>
      <path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4" />
      <path d="m16 17 5-5-5-5" />
      <path d="M21 12H9" />
    </>,
  );

export const LockIcon = ({ size = 24, class: c }: IconProps) =>
  svg(
    size,
    c,
    <>
      <rect x="4" y="11" width="16" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 8 0v4" />
    </>,
  );

export const InfoIcon = ({ size = 14, class: c }: IconProps) =>
  svg(
    size,
    c,
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 16v-4" />
      <path d="M12 8h.01" />
    </>,
  );

export const TickIcon = ({ size = 12, class: c }: IconProps) =>
  svg(size, c, <path d="M5 12.5 10 17l9-10" />);

export const CloudUploadIcon = ({ size = 24, class: c }: IconProps) =>
  svg(
    size,
    c,
    <>
      <path d="M7 18a5 5 0 0 1-.9-9.9A6 6 0 0 1 17.7 8 4.5 4.5 0 0 1 17.5 18" />
      <path d="M12 12v9" />
      <path d="m8.5 15.5 3.5-3.5 3.5 3.5" />
    </>,
  );

export const Spinner = ({ size = 16 }: { size?: number }) => (
  <span class="spinner" style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true" />
);
