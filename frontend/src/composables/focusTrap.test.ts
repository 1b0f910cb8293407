import { afterEach, describe, expect, it, vi } from 'vitest'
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

  // WebKit draws no ring (:focus-visible) for focus a script moves unless
  // asked to; after a key press the trap asks, after a pointer press not.
  it.each([
    { name: 'Tab', input: 'key', want: [{ focusVisible: true }] },
    { name: 'a dialog closed with the pointer', input: 'pointer', want: [{}] },
  ])('focus moved after $name shows its ring as the input asks', async ({ input, want }) => {
    await pageWithForm()
    const focus = vi.spyOn(HTMLElement.prototype, 'focus')
    if (input === 'key') tab()
    else {
      document.dispatchEvent(new Event('pointerdown'))
      await close('form')
    }
    expect(focus.mock.calls.at(-1)).toEqual(want)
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

describe('vFocusTrap and Esc', () => {
  // Two dialogs, one over the other, each with its own way of closing; a
  // control in the upper one uses Esc itself.
  const closed: string[] = []
  const Stack = defineComponent({
    setup() {
      const dialog = (id: string, children: ReturnType<typeof h>[]) =>
        withDirectives(h('div', { id }, children), [[vFocusTrap, () => closed.push(id)]])
      return () =>
        h('div', [
          dialog('lower', [h('button', { id: 'lower-ok' })]),
          dialog('upper', [
            h('input', { id: 'plain' }),
            h('input', { id: 'own', onKeydown: (e: KeyboardEvent) => e.key === 'Escape' && e.stopPropagation() }),
          ]),
        ])
    },
  })

  afterEach(() => closed.splice(0))

  it.each([
    { name: 'closes only the dialog on top', from: 'plain', init: {}, closed: ['upper'], beyond: false },
    { name: 'leaves a control that uses Esc itself alone', from: 'own', init: {}, closed: [], beyond: false },
    { name: 'does nothing while an input method composes', from: 'plain', init: { isComposing: true }, closed: [], beyond: true },
  ])('Esc $name', async ({ from, init, closed: want, beyond }) => {
    wrapper = mount(Stack, { attachTo: document.body })
    // What listens past the dialogs: the page-wide key handlers, such as the
    // question a dialog may open on this very press.
    const seen: string[] = []
    const listener = (e: KeyboardEvent) => seen.push(e.key)
    window.addEventListener('keydown', listener)
    try {
      ;(document.getElementById(from) as HTMLElement).focus()
      const ev = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true, ...init })
      document.activeElement!.dispatchEvent(ev)
      expect(closed).toEqual(want)
      expect(seen.length > 0).toBe(beyond)
    } finally {
      window.removeEventListener('keydown', listener)
    }
  })

  it('sends Esc to the dialog on top even when focus is on nothing', async () => {
    wrapper = mount(Stack, { attachTo: document.body })
    ;(document.activeElement as HTMLElement).blur()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    expect(closed).toEqual(['upper'])
  })
})

describe('vFocusTrap gives focus back', () => {
  // A list whose items are rendered anew by a reload (new keys, new
  // elements), each with an edit button that opens a dialog, which may open
  // a question over it.
  const List = defineComponent({
    props: { generation: Number, open: Boolean, question: Boolean, loading: Boolean, busy: Boolean },
    setup(props) {
      return () =>
        h('div', { 'data-testid': 'page' }, [
          h('button', { id: 'other' }, 'other'),
          props.loading
            ? h('p', 'loading')
            : h(
                'ul',
                ['a', 'b'].map((item) =>
                  h('li', { key: `${item}-${props.generation}`, 'data-testid': 'card', 'data-item': item, 'data-dimmed': 'false' }, [
                    h('button', { 'data-testid': 'edit', disabled: props.busy && item === 'b' }, 'edit'),
                  ]),
                ),
              ),
          props.open ? withDirectives(h('div', { id: 'dialog' }, [h('input', { id: 'field' }), h('button', { id: 'done' })]), [[vFocusTrap]]) : null,
          props.question ? withDirectives(h('div', { id: 'question' }, [h('button', { id: 'yes' })]), [[vFocusTrap]]) : null,
        ])
    },
  })

  const editB = () => document.querySelector<HTMLElement>('[data-item="b"] [data-testid="edit"]')!

  async function openFromB() {
    wrapper = mount(List, { props: { generation: 1 }, attachTo: document.body })
    const opener = editB()
    opener.focus()
    await wrapper.setProps({ open: true })
    expect(focused()).toBe('field')
    return opener
  }

  it.each([
    { name: 'the list renders anew as the dialog closes', steps: [{ open: false, generation: 2 }] },
    { name: 'the list renders anew after the dialog closed', steps: [{ open: false }, { generation: 2 }] },
    { name: 'the list shows a loading state, then its items', steps: [{ open: false, loading: true }, { loading: false, generation: 2 }] },
    { name: 'a question over the dialog closes with it', steps: [{ question: true }, { question: false, open: false, loading: true }, { loading: false, generation: 2 }] },
  ])('to the same control when $name', async ({ steps }) => {
    const old = await openFromB()
    for (const step of steps) await wrapper!.setProps(step)
    expect(old.isConnected).toBe(false)
    expect(document.activeElement).toBe(editB())
  })

  it('to the control that was focused before its opener was disabled on the way', async () => {
    wrapper = mount(List, { props: { generation: 1 }, attachTo: document.body })
    editB().focus()
    // The browser drops focus from a control that gets disabled.
    editB().blur()
    await wrapper.setProps({ busy: true })
    await wrapper.setProps({ open: true, busy: false })
    await wrapper.setProps({ open: false })
    expect(document.activeElement).toBe(editB())
  })

  it('not after the user has moved on', async () => {
    await openFromB()
    await wrapper!.setProps({ open: false, loading: true })
    document.dispatchEvent(new Event('pointerdown'))
    await wrapper!.setProps({ loading: false, generation: 2 })
    expect(document.activeElement).toBe(document.body)
  })

  it('nowhere when the opener cannot be told from another', async () => {
    wrapper = mount(List, { props: { generation: 1 }, attachTo: document.body })
    const unnamed = document.createElement('button')
    document.querySelector('[data-item="a"]')!.append(unnamed)
    const twin = document.createElement('button')
    document.querySelector('[data-item="b"]')!.append(twin)
    unnamed.focus()
    await wrapper.setProps({ open: true })
    await wrapper.setProps({ open: false, generation: 2 })
    expect(document.activeElement).toBe(document.body)
  })
})

describe('vFocusTrap and date fields', () => {
  // A date field's parts take Tab before it leaves the field; the trap
  // leaves that key to the browser.
  const Dated = defineComponent({
    setup: () => () =>
      h('div', [
        h('button', { id: 'behind' }),
        withDirectives(h('div', { id: 'form' }, [h('input', { id: 'when', type: 'datetime-local' }), h('button', { id: 'save' })]), [[vFocusTrap]]),
      ]),
  })

  it('leaves Tab in a date-time field to the browser', () => {
    wrapper = mount(Dated, { attachTo: document.body })
    ;(document.getElementById('when') as HTMLElement).focus()
    expect(tab().defaultPrevented).toBe(false)
    expect(tab(true).defaultPrevented).toBe(false)
    ;(document.getElementById('save') as HTMLElement).focus()
    expect(tab().defaultPrevented).toBe(true)
  })

  it('takes focus the browser moved out of the dialog on to the next control', () => {
    wrapper = mount(Dated, { attachTo: document.body })
    ;(document.getElementById('when') as HTMLElement).focus()
    tab(true)
    // Where the browser's Shift+Tab would go from the field: behind the dialog.
    ;(document.getElementById('behind') as HTMLElement).focus()
    expect(focused()).toBe('save')
  })
})

// A control that is disabled or taken away while it has focus drops it on
// the page's body: a dialog's buttons swapped while a download runs leave
// focus outside the dialog. The engine drops focus from a control that turns
// disabled (jsdom does not, and blurs nothing disabled, so the cases that say
// so blur it first); the dialog takes focus back, on the next control.
describe('vFocusTrap takes back focus its control lost', () => {
  // The change is seen in a microtask, and acted on in the task after it.
  const settle = async () => {
    await Promise.resolve()
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
  const el = (id: string) => document.getElementById(id) as HTMLButtonElement
  const disable = (id: string) => {
    el(id).blur()
    el(id).disabled = true
  }

  it.each([
    { name: 'a field disabled, the engine dropping focus', from: 'name', act: () => disable('name'), to: 'text' },
    { name: 'a field disabled, focus not yet dropped', from: 'name', act: () => (el('name').disabled = true), to: 'text' },
    { name: 'the last button disabled', from: 'save', act: () => disable('save'), to: 'close' },
    { name: 'a control removed', from: 'text', act: () => el('text').remove(), to: 'close' },
  ])('$name', async ({ from, act, to }) => {
    await pageWithForm()
    el(from).focus()
    act()
    await settle()
    expect(focused()).toBe(to)
  })

  it('leaves focus where the dialog itself moved it', async () => {
    await pageWithForm()
    el('save').focus()
    el('save').remove()
    el('text').focus()
    await settle()
    expect(focused()).toBe('text')
  })

  it('leaves a dialog beneath another alone', async () => {
    await pageWithForm()
    await open('alert')
    expect(focused()).toBe('ok')
    el('text').remove()
    await settle()
    expect(focused()).toBe('ok')
  })
})
