// Keeps keyboard focus inside an open dialog overlay. Without it, Tab walks
// past the dialog's last button onto the page behind the overlay, where the
// next Enter acts on a page the user cannot see, and the half-filled dialog
// is lost. Put `v-focus-trap="onEscape"` on the overlay element: while it is
// mounted, Tab and Shift+Tab cycle through its controls, focus that lands
// elsewhere is brought back, Esc calls `onEscape` (the dialog's own way of
// closing, which asks first when typed text would be lost), and when it goes
// away focus returns to the control that opened it.
// Dialogs opened over one another stack; the last one opened holds focus and
// takes Esc, and the key press goes no further: a question opened by the
// dialog beneath on that same press must not see it and answer itself.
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

/**
 * A control to give focus back to: the element, and how to find it again
 * when its list has rendered anew (a reload after a save replaces the
 * cards, and the element with them).
 */
interface Target {
  el: HTMLElement
  selector: string | null
}

interface Trap {
  root: HTMLElement
  // The control that opened the dialog, to go back to when it closes.
  opener: Target | null
  // The last control focused inside, to come back to.
  last: HTMLElement | null
  madeFocusable: boolean
  onEscape: (() => void) | undefined
  // A Tab left to the browser from this control (see onKeydown).
  nativeTab: { from: HTMLElement; back: boolean } | null
  // Watches for the focused control going away (see reclaim).
  watcher: MutationObserver | null
  onFocusOut: ((event: FocusEvent) => void) | null
  reclaimTimer: ReturnType<typeof setTimeout> | undefined
}

const traps: Trap[] = []
const top = (): Trap | undefined => traps[traps.length - 1]

// Whether the user's last input was a key rather than the pointer. Focus
// the script moves then shows its ring: the browser draws it (:focus-visible)
// for focus that Tab moved itself, not for focus moved by a script unless
// asked to.
let byKeyboard = false
const focusOptions = (): FocusOptions => (byKeyboard ? ({ focusVisible: true } as FocusOptions) : {})

// Moves focus from a script the way the user's last input would have: with
// its ring after a key press, without after a pointer press.
export function moveFocus(el: HTMLElement, options: FocusOptions = {}): void {
  el.focus({ ...focusOptions(), ...options })
}

// Focuses `el` and answers whether it took focus (a control may refuse).
function tryFocus(el: HTMLElement): boolean {
  el.focus(focusOptions())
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

// --- Focus the dialog's own control took away ---

// Whether focus is somewhere it can stay: on a control of the dialog that
// still takes it, on the dialog itself, or elsewhere (which onFocusIn sees
// to). Not on the page's body, nor on a control that was disabled or hidden
// while it had focus.
function focusHeld(trap: Trap): boolean {
  const active = document.activeElement
  if (!(active instanceof HTMLElement) || active === document.body) return false
  if (active === trap.root || !trap.root.contains(active)) return true
  return !((active as HTMLButtonElement).disabled || hidden(active, trap.root) || active.closest('[inert]'))
}

// A control that is disabled, hidden or removed while it has focus drops it
// on the page's body, outside every dialog, and for a removal no event says
// so: the buttons a running download swaps in leave the update dialog
// without focus, and the next key press goes to nobody. Once the dialog has
// done its own moving (a script that hands focus on runs first), focus that
// is still lost goes to the control after the one that had it, as Tab would
// take it there; the first when that one is gone.
function reclaim(trap: Trap): void {
  if (top() !== trap || focusHeld(trap)) return
  const from = trap.last
  const stops = tabStops(trap.root)
  let order = stops
  if (from && from.isConnected && trap.root.contains(from)) {
    const after = stops.filter((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING)
    order = [...after, ...stops.filter((el) => !after.includes(el))]
  }
  for (const el of order) if (tryFocus(el)) return
  trap.root.focus()
}

function scheduleReclaim(trap: Trap): void {
  if (trap.reclaimTimer !== undefined) return
  trap.reclaimTimer = setTimeout(() => {
    trap.reclaimTimer = undefined
    reclaim(trap)
  }, 0)
}

function watchFocusLoss(trap: Trap): void {
  trap.watcher = new MutationObserver(() => scheduleReclaim(trap))
  trap.watcher.observe(trap.root, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['disabled', 'hidden', 'inert', 'style', 'class'],
  })
  // Focus that goes to nothing: the engine dropping it from a control that
  // can no longer hold it, after the change that made it so.
  trap.onFocusOut = (event: FocusEvent) => {
    if (event.relatedTarget === null) scheduleReclaim(trap)
  }
  trap.root.addEventListener('focusout', trap.onFocusOut)
}

function unwatchFocusLoss(trap: Trap): void {
  trap.watcher?.disconnect()
  trap.watcher = null
  if (trap.onFocusOut) trap.root.removeEventListener('focusout', trap.onFocusOut)
  trap.onFocusOut = null
  clearTimeout(trap.reclaimTimer)
  trap.reclaimTimer = undefined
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

// Date and time fields are made of parts (day, month, year, hour, ...), and
// the browser's Tab moves between them before it leaves the field; the
// script cannot see those parts, so Tab in such a field stays the browser's.
const PARTED_FIELD = 'input[type="date"], input[type="time"], input[type="datetime-local"], input[type="month"], input[type="week"]'

function onKeydown(event: Event): void {
  if (!(event instanceof KeyboardEvent)) return
  const trap = top()
  if (!trap || !isTabKey(event) || event.ctrlKey || event.altKey || event.metaKey) return
  const from = document.activeElement
  if (from instanceof HTMLElement && trap.root.contains(from) && from.matches(PARTED_FIELD)) {
    trap.nativeTab = { from, back: event.shiftKey }
    return
  }
  event.preventDefault()
  step(trap, from, event.shiftKey)
}

// Esc is read at the document once it has passed every control on its way
// up, so a control that uses the key itself (and stops it) keeps it; and it
// goes no further, to the window, where the page-wide key handlers listen
// (the global question's among them). A press sent to the window itself is
// read there.
function onEscapeKey(event: Event): void {
  if (!(event instanceof KeyboardEvent) || event.key !== 'Escape' || event.isComposing || event.defaultPrevented) return
  const trap = top()
  if (!trap) return
  event.preventDefault()
  event.stopPropagation()
  trap.onEscape?.()
}

function onFocusIn(event: Event): void {
  const trap = top()
  if (!trap) return
  const target = event.target as Node | null
  const tab = trap.nativeTab
  trap.nativeTab = null
  if (target && trap.root.contains(target)) {
    if (target instanceof HTMLElement && target !== trap.root) trap.last = target
    return
  }
  // The browser's Tab out of a date field left the dialog: on to the
  // dialog's next control, as any other Tab.
  if (tab && tab.from.isConnected) {
    step(trap, tab.from, tab.back)
    return
  }
  if (trap.last && trap.root.contains(trap.last) && tryFocus(trap.last)) return
  step(trap, null, false)
}

function listen(on: boolean): void {
  const method = on ? 'addEventListener' : 'removeEventListener'
  document[method]('keydown', onKeydown, true)
  document[method]('focusin', onFocusIn, true)
  document[method]('keydown', onEscapeKey)
  window[method]('keydown', onEscapeKey)
}

// --- Giving focus back ---

// A text as a quoted CSS string.
const cssString = (text: string) =>
  `"${text.replace(/["\\]/g, '\\$&').replace(/[\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)}"`

// What names a control: its id and test id, and the data attributes that
// name the item it belongs to (data-agent-id, data-skill, ...). Flags
// ("true"/"false") change with the item's state and name nothing.
function identity(el: Element): string {
  let out = ''
  for (const { name, value } of Array.from(el.attributes)) {
    if (value === '' || !(name === 'id' || name.startsWith('data-')) || name.startsWith('data-v-')) continue
    if (value === 'true' || value === 'false') continue
    out += `[${name}=${cssString(value)}]`
  }
  return out
}

/**
 * A selector that finds `el` again after its list rendered anew: its own
 * names under those of its named ancestors. None for a control that has no
 * name of its own.
 */
export function selectorOf(el: HTMLElement): string | null {
  const own = identity(el)
  if (!own) return null
  const parts = [own]
  for (let e = el.parentElement; e && e !== document.body && e !== document.documentElement; e = e.parentElement) {
    const id = identity(e)
    if (id) parts.unshift(id)
  }
  return parts.join(' ')
}

const targetOf = (el: HTMLElement): Target => ({ el, selector: selectorOf(el) })

// The one element the target names now, inside `scope`.
function located(target: Target, scope: ParentNode = document): HTMLElement | null {
  if (target.el.isConnected) return scope === document || (scope as Node).contains(target.el) ? target.el : null
  if (!target.selector) return null
  const found = scope.querySelectorAll<HTMLElement>(target.selector)
  return found.length === 1 ? found[0]! : null
}

// The control focused last, outside the fallback holders of focus: a
// dialog that opens while focus is nowhere (its opener was disabled, or
// went away, on the way) goes back to it. A pointer press forgets it: a
// dialog opened by clicking something that takes no focus has no opener.
let lastFocused: Target | null = null

function noteFocus(event: Event): void {
  const el = event.target
  if (el instanceof HTMLElement && el !== document.body && !traps.some((t) => t.root === el)) lastFocused = targetOf(el)
}

function forgetFocus(): void {
  lastFocused = null
  byKeyboard = false
}

if (typeof document !== 'undefined') {
  document.addEventListener('focusin', noteFocus, true)
  document.addEventListener('pointerdown', forgetFocus, true)
  document.addEventListener('keydown', () => (byKeyboard = true), true)
}

// After a dialog closed, its opener may be re-rendered (the list reloads
// after a save): until the user does something, focus follows it into its
// new copy.
let following: { target: Target; observer: MutationObserver } | null = null

function stopFollowing(): void {
  if (!following) return
  following.observer.disconnect()
  following = null
  document.removeEventListener('keydown', stopFollowing, true)
  document.removeEventListener('pointerdown', stopFollowing, true)
}

function follow(): void {
  if (!following) return
  const active = document.activeElement
  if (traps.length > 0 || (active && active !== document.body && active !== following.target.el)) {
    stopFollowing()
    return
  }
  if (active === following.target.el) return
  const el = located(following.target)
  if (el && tryFocus(el)) following.target = { el, selector: following.target.selector }
}

function giveBack(target: Target): void {
  stopFollowing()
  const el = located(target)
  if (el) el.focus(focusOptions())
  if (!target.selector) return
  following = { target: el ? { el, selector: target.selector } : target, observer: new MutationObserver(follow) }
  following.observer.observe(document.body, { childList: true, subtree: true })
  document.addEventListener('keydown', stopFollowing, true)
  document.addEventListener('pointerdown', stopFollowing, true)
}

export const vFocusTrap: Directive<HTMLElement, (() => void) | undefined> = {
  mounted(root, binding) {
    stopFollowing()
    const active = document.activeElement
    const opener = active instanceof HTMLElement && active !== document.body ? targetOf(active) : lastFocused
    const trap: Trap = {
      root,
      opener,
      last: null,
      madeFocusable: false,
      onEscape: binding.value,
      nativeTab: null,
      watcher: null,
      onFocusOut: null,
      reclaimTimer: undefined,
    }
    // The fallback holder of focus; -1 keeps it out of the Tab order.
    if (!root.hasAttribute('tabindex')) {
      root.setAttribute('tabindex', '-1')
      root.style.outline = 'none'
      trap.madeFocusable = true
    }
    if (traps.length === 0) listen(true)
    traps.push(trap)
    focusInitial(trap)
    watchFocusLoss(trap)
  },
  updated(root, binding) {
    const trap = traps.find((t) => t.root === root)
    if (trap) trap.onEscape = binding.value
  },
  beforeUnmount(root) {
    const at = traps.findIndex((t) => t.root === root)
    if (at < 0) return
    const [trap] = traps.splice(at, 1)
    unwatchFocusLoss(trap!)
    if (traps.length === 0) listen(false)
    if (trap!.madeFocusable) root.removeAttribute('tabindex')
    if (lastFocused && root.contains(lastFocused.el)) lastFocused = trap!.opener
    // A dialog opened from inside this one goes back, when it closes, to
    // where this one would have gone.
    for (const above of traps.slice(at)) if (above.opener && root.contains(above.opener.el)) above.opener = trap!.opener
    // Hand focus back only when this dialog had it; one opened over it
    // keeps its own.
    const active = document.activeElement
    const hadFocus = !active || active === document.body || root.contains(active)
    if (at < traps.length || !hadFocus) return
    const opener = trap!.opener
    const next = top()
    if (next) {
      const el = opener ? located(opener, next.root) : null
      if (!el || !tryFocus(el)) step(next, null, false)
      return
    }
    if (active instanceof HTMLElement && root.contains(active)) active.blur()
    if (opener) giveBack(opener)
  },
}
