// Keeps keyboard focus inside an open dialog overlay. Without it, Tab walks
// past the dialog's last button onto the page behind the overlay, where the
// next Enter acts on a page the user cannot see, and the half-filled dialog
// is lost. Put `v-focus-trap` on the overlay element: while it is mounted,
// Tab and Shift+Tab cycle through its controls, focus that lands elsewhere
// is brought back, and when it goes away focus returns to where it was.
// Dialogs opened over one another stack; the last one opened holds focus.
import type { Directive } from 'vue'
import { isTabKey } from '../lib/keys'

const FOCUSABLE = [
  'a[href]',
  'button',
  'input:not([type="hidden"])',
  'select',
  'textarea',
  'iframe',
  'summary',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]',
].join(',')

const FIELD = 'input, select, textarea'

// Left out: controls that v-show or a hidden attribute takes away. One that a
// style sheet hides needs no look-up here: it refuses focus, and the walk
// goes on past it.
function hidden(el: HTMLElement, root: HTMLElement): boolean {
  for (let e: HTMLElement | null = el; e; e = e.parentElement) {
    if (e.hidden || e.style.display === 'none' || e.style.visibility === 'hidden') return true
    if (e === root) break
  }
  return false
}

function* candidates(root: HTMLElement): Generator<HTMLElement> {
  for (const el of root.querySelectorAll<HTMLElement>(FOCUSABLE)) {
    if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled || el.closest('[inert], fieldset[disabled]')) continue
    if (!hidden(el, root)) yield el
  }
}

/** The controls of `root` that Tab stops at, in document order. */
export function tabStops(root: HTMLElement): HTMLElement[] {
  return Array.from(candidates(root))
}

interface Trap {
  root: HTMLElement
  // Where focus was when the dialog opened, to go back to when it closes.
  opener: Element | null
  // The last control focused inside, to come back to.
  last: HTMLElement | null
  madeFocusable: boolean
}

const traps: Trap[] = []
const top = (): Trap | undefined => traps[traps.length - 1]

// Focuses `el` and answers whether it took focus (a control may refuse).
function tryFocus(el: HTMLElement): boolean {
  el.focus()
  return document.activeElement === el
}

// The next stop after `from` (the previous with `back`), wrapping around;
// from outside the stops, the first (the last). The dialog itself holds
// focus when none of its controls takes it.
function step(trap: Trap, from: Element | null, back: boolean): void {
  const stops = tabStops(trap.root)
  let i = from instanceof HTMLElement ? stops.indexOf(from) : -1
  for (let n = 0; n < stops.length; n++) {
    i = i < 0 ? (back ? stops.length - 1 : 0) : (i + (back ? -1 : 1) + stops.length) % stops.length
    if (tryFocus(stops[i]!)) return
  }
  trap.root.focus()
}

function focusInitial(trap: Trap): void {
  if (trap.root.contains(document.activeElement)) return
  // The first field the user would fill in, else the first control.
  let field: HTMLElement | undefined
  for (const el of candidates(trap.root)) {
    if (el.matches(FIELD)) {
      field = el
      break
    }
  }
  if (field && tryFocus(field)) return
  step(trap, null, false)
}

function onKeydown(event: Event): void {
  if (!(event instanceof KeyboardEvent)) return
  const trap = top()
  if (!trap || !isTabKey(event) || event.ctrlKey || event.altKey || event.metaKey) return
  event.preventDefault()
  step(trap, document.activeElement, event.shiftKey)
}

function onFocusIn(event: Event): void {
  const trap = top()
  if (!trap) return
  const target = event.target as Node | null
  if (target && trap.root.contains(target)) {
    if (target instanceof HTMLElement && target !== trap.root) trap.last = target
    return
  }
  if (trap.last && trap.root.contains(trap.last) && tryFocus(trap.last)) return
  step(trap, null, false)
}

function listen(on: boolean): void {
  const method = on ? 'addEventListener' : 'removeEventListener'
  document[method]('keydown', onKeydown, true)
  document[method]('focusin', onFocusIn, true)
}

export const vFocusTrap: Directive<HTMLElement> = {
  mounted(root) {
    const trap: Trap = { root, opener: document.activeElement, last: null, madeFocusable: false }
    // The fallback holder of focus; -1 keeps it out of the Tab order.
    if (!root.hasAttribute('tabindex')) {
      root.setAttribute('tabindex', '-1')
      root.style.outline = 'none'
      trap.madeFocusable = true
    }
    if (traps.length === 0) listen(true)
    traps.push(trap)
    focusInitial(trap)
  },
  beforeUnmount(root) {
    const at = traps.findIndex((t) => t.root === root)
    if (at < 0) return
    const [trap] = traps.splice(at, 1)
    if (traps.length === 0) listen(false)
    if (trap!.madeFocusable) root.removeAttribute('tabindex')
    // Hand focus back only when this dialog had it; one opened over it
    // keeps its own.
    const active = document.activeElement
    const hadFocus = !active || active === document.body || root.contains(active)
    if (at === traps.length && hadFocus) {
      const opener = trap!.opener
      const next = top()
      if (opener instanceof HTMLElement && opener.isConnected && (!next || next.root.contains(opener))) opener.focus()
      else if (next) step(next, null, false)
      else if (active instanceof HTMLElement && root.contains(active)) active.blur()
    }
  },
}
