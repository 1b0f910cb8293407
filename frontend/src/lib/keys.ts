/**
 * True for an Enter press that should act. While an input method is
 * composing, Enter commits the composition and must not send or confirm.
 */
export function isActionEnter(event: KeyboardEvent): boolean {
  return event.key === 'Enter' && !event.isComposing && event.keyCode !== 229
}
