/**
 * True for an Enter press that should act. While an input method is
 * composing, Enter commits the composition and must not send or confirm.
 */
export function isActionEnter(event: KeyboardEvent): boolean {
  return event.key === 'Enter' && !event.isComposing && event.keyCode !== 229
}

/**
 * True for Tab and Shift+Tab. WebKitGTK reports Shift+Tab (the desktop's
 * ISO_Left_Tab) with the key "Unidentified"; its code and key code still
 * name Tab.
 */
export function isTabKey(event: KeyboardEvent): boolean {
  return event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9
}

/**
 * True for a key that activates a focusable row or header itself: Enter (as
 * isActionEnter has it) or Space, pressed on that element. A key pressed on a
 * control inside it (a delete button, say) belongs to that control.
 */
export function isOwnActivationKey(event: KeyboardEvent): boolean {
  if (event.target !== event.currentTarget) return false
  return isActionEnter(event) || event.key === ' '
}
