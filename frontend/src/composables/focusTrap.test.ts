import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, withDirectives } from 'vue'
import { vFocusTrap } from './focusTrap'

// A page with a button behind two dialogs that can be opened one over the
// other, as an alert opens over a form.
const Page = defineComponent({
  props: { form: Boolean, alert: Boolean },
  setup(props) {
    return () =>
      h('div', [
        h('button', { id: 'behind' }, 'behind'),
        props.form
          ? withDirectives(
              h('div', { id: 'form' }, [
                h('button', { id: 'close' }, 'x'),
                h('input', { id: 'name' }),
                h('button', { id: 'hidden', style: 'display: none' }, 'h'),
                h('div', { style: 'display: none' }, [h('input', { id: 'folded' })]),
                h('button', { id: 'off', disabled: true }, 'off'),
                h('button', { id: 'skipped', tabindex: -1 }, 's'),
                h('textarea', { id: 'text' }),
                h('button', { id: 'save' }, 'save'),
              ]),
              [[vFocusTrap]],
            )
          : null,
        props.alert
          ? withDirectives(h('div', { id: 'alert' }, [h('p', 'note'), h('button', { id: 'ok' }, 'ok')]), [[vFocusTrap]])
          : null,
      ])
  },
})

let wrapper: VueWrapper | undefined
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

const focused = () => (document.activeElement as HTMLElement | null)?.id || document.activeElement?.tagName

// WebKitGTK sends Shift+Tab with the key "Unidentified" and the code "Tab".
function tab(shift = false) {
  const key = shift ? { key: 'Unidentified', code: 'Tab' } : { key: 'Tab', code: 'Tab' }
  const ev = new KeyboardEvent('keydown', { ...key, shiftKey: shift, bubbles: true, cancelable: true })
  ;(document.activeElement ?? document.body).dispatchEvent(ev)
  return ev
}

const open = (which: 'form' | 'alert') => wrapper!.setProps({ [which]: true })
const close = (which: 'form' | 'alert') => wrapper!.setProps({ [which]: false })

async function pageWithForm() {
  wrapper = mount(Page, { attachTo: document.body })
  ;(document.getElementById('behind') as HTMLElement).focus()
  await open('form')
}

describe('vFocusTrap', () => {
  it('moves focus to the first field when the dialog opens', async () => {
    await pageWithForm()
    expect(focused()).toBe('name')
  })

  // The order skips what cannot take focus: hidden, folded away, disabled,
  // or taken out of the order.
  it.each([
    { from: 'save', shift: false, to: 'close' },
    { from: 'close', shift: true, to: 'save' },
    { from: 'name', shift: false, to: 'text' },
    { from: 'text', shift: true, to: 'name' },
    { from: 'text', shift: false, to: 'save' },
    { from: 'nowhere', shift: false, to: 'close' },
    { from: 'nowhere', shift: true, to: 'save' },
  ])('Tab (shift $shift) from $from goes to $to', async ({ from, shift, to }) => {
    await pageWithForm()
    // "nowhere": the focused control went away and left focus on the body.
    if (from === 'nowhere') (document.activeElement as HTMLElement).blur()
    else (document.getElementById(from) as HTMLElement).focus()
    const ev = tab(shift)
    expect(ev.defaultPrevented).toBe(true)
    expect(focused()).toBe(to)
  })

  it('brings focus that lands behind the dialog back inside', async () => {
    await pageWithForm()
    ;(document.getElementById('text') as HTMLElement).focus()
    ;(document.getElementById('behind') as HTMLElement).focus()
    expect(focused()).toBe('text')
  })

  it('keeps focus in the dialog on top and hands it back as each one closes', async () => {
    await pageWithForm()
    ;(document.getElementById('save') as HTMLElement).focus()
    await open('alert')
    expect(focused()).toBe('ok')
    tab()
    expect(focused()).toBe('ok')
    tab(true)
    expect(focused()).toBe('ok')
    ;(document.getElementById('name') as HTMLElement).focus()
    expect(focused()).toBe('ok')

    await close('alert')
    expect(focused()).toBe('save')
    tab()
    expect(focused()).toBe('close')
    await close('form')
    expect(focused()).toBe('behind')
    // With no dialog open, Tab is the page's again.
    expect(tab().defaultPrevented).toBe(false)
  })

  it('holds focus on a dialog with nothing to focus', async () => {
    const Bare = defineComponent({
      setup: () => () => h('div', [h('button', { id: 'behind' }), withDirectives(h('div', { id: 'bare' }, 'text'), [[vFocusTrap]])]),
    })
    wrapper = mount(Bare, { attachTo: document.body })
    expect(focused()).toBe('bare')
    tab()
    expect(focused()).toBe('bare')
    ;(document.getElementById('behind') as HTMLElement).focus()
    expect(focused()).toBe('bare')
  })
})
