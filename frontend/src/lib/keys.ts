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
