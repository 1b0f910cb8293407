// What a screen reader would call each button: its aria-label, else its text.
// A button drawn as an icon only has neither unless it is given a label.

const BUTTONS = 'button, [role="button"], [role="switch"]'

/** The buttons under `root` that have no name, as short descriptions. */
export function unnamedButtons(root: ParentNode): string[] {
  const out: string[] = []
  for (const el of root.querySelectorAll<HTMLElement>(BUTTONS)) {
    const label = el.getAttribute('aria-label')?.trim() ?? ''
    const text = el.textContent?.trim() ?? ''
    if (label === '' && text === '') out.push(el.getAttribute('data-testid') ?? el.outerHTML.slice(0, 120))
  }
  return out
}
