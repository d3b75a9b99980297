// Dialogs and overlays laid over a window: the topmost one holds the keyboard. Tab and Shift+Tab
// cycle through its controls, Escape runs its escape action, the focus moves into it when it opens
// and back to where it was when it closes, and no key reaches the controls behind it.

import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

interface Layer {
  card: HTMLElement;
  escape: () => void;
}

/** Open layers. */
const layers: Layer[] = [];

/** The layer painted on top: of equal stacking, the one last in the document. */
function topmost(): Layer | undefined {
  let top: Layer | undefined;
  for (const layer of layers) {
    if (!top || top.card.compareDocumentPosition(layer.card) & Node.DOCUMENT_POSITION_FOLLOWING) {
      top = layer;
    }
  }
  return top;
}

/** The controls of `root` that take the focus, in document order. */
export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.hasAttribute("inert") && el.getAttribute("aria-hidden") !== "true",
  );
}

/** The control a layer focuses first: one marked data-autofocus, else its first, else the card. */
function focusInto(card: HTMLElement): void {
  const marked = card.querySelector<HTMLElement>("[data-autofocus]:not([disabled])");
  const target = marked ?? focusables(card)[0] ?? card;
  target.focus();
}

function onKeyDown(e: KeyboardEvent): void {
  const top = topmost();
  if (!top) return;
  const target = e.target instanceof Node ? e.target : null;
  const inside = target !== null && top.card.contains(target);
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    top.escape();
    return;
  }
  if (e.key === "Tab") {
    const list = focusables(top.card);
    const active = document.activeElement as HTMLElement | null;
    const at = active ? list.indexOf(active) : -1;
    if (list.length === 0) {
      e.preventDefault();
      top.card.focus();
      return;
    }
    const last = list.length - 1;
    if (e.shiftKey && (at <= 0 || !inside)) {
      e.preventDefault();
      list[last].focus();
    } else if (!e.shiftKey && (at === last || at === -1 || !inside)) {
      e.preventDefault();
      list[0].focus();
    }
    return;
  }
  if (!inside) {
    // A key meant for a control behind the layer (the focus was left there): it goes nowhere, and
    // the focus moves into the layer.
    e.preventDefault();
    e.stopPropagation();
    focusInto(top.card);
  }
}

function onFocusIn(e: FocusEvent): void {
  const top = topmost();
  if (!top || !(e.target instanceof Node) || top.card.contains(e.target)) return;
  focusInto(top.card);
}

function attach(layer: Layer): void {
  if (layers.length === 0) {
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn, true);
  }
  layers.push(layer);
}

function detach(layer: Layer): void {
  const at = layers.indexOf(layer);
  if (at >= 0) layers.splice(at, 1);
  if (layers.length === 0) {
    document.removeEventListener("keydown", onKeyDown, true);
    document.removeEventListener("focusin", onFocusIn, true);
  }
}

export interface ModalProps {
  /** Class of the backdrop, which covers the window. */
  backdropClass: string;
  /** Class of the card, the dialog itself. */
  cardClass: string;
  /** The dialog's accessible name. */
  label: string;
  /** Escape. */
  onEscape: () => void;
  /** A click on the backdrop outside the card; nothing when absent. */
  onBackdrop?: () => void;
  /** Changes when the card's content changes (loaded, failed): a card that holds the focus itself
   *  then hands it to its first control. */
  contentKey?: string;
  children: ComponentChildren;
}

/** A modal layer: a backdrop over the window with a card that holds the keyboard while on top. */
export function Modal({
  backdropClass,
  cardClass,
  label,
  onEscape,
  onBackdrop,
  contentKey,
  children,
}: ModalProps) {
  const card = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const el = card.current;
    if (!el) return;
    const before = document.activeElement as HTMLElement | null;
    const layer: Layer = { card: el, escape: () => escape.current() };
    attach(layer);
    if (topmost() === layer) focusInto(el);
    return () => {
      const wasTop = topmost() === layer;
      detach(layer);
      const next = topmost();
      if (next) {
        if (wasTop) focusInto(next.card);
      } else if (before && before.isConnected && before !== document.body) {
        before.focus();
      }
    };
  }, []);

  useEffect(() => {
    const el = card.current;
    if (el && document.activeElement === el && topmost()?.card === el) focusInto(el);
  }, [contentKey]);

  return (
    <div class={`overlay ${backdropClass}`} onClick={onBackdrop}>
      <div
        ref={card}
        class={cardClass}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}
