import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import Dialog from '../components/Dialog.vue'
import { detailLineTone, useDialog } from './useDialog'

// The dialog bound to the shared state, as the application shell shows it.
const Host = defineComponent({
  setup() {
    const d = useDialog()
    return () =>
      h(Dialog, {
        visible: d.state.visible,
        options: d.state.options,
        onConfirm: d.handleConfirm,
        onCancel: d.handleCancel,
      })
  },
})

function key(name: string, init: KeyboardEventInit = {}) {
  const ev = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...init })
  window.dispatchEvent(ev)
  return ev
}

const settled = async <T,>(p: Promise<T>) => {
  let state: { value: T } | 'pending' = 'pending'
  p.then((value) => (state = { value }))
  await flushPromises()
  return state
}

describe('global dialog', () => {
  const mounted: ReturnType<typeof mount>[] = []
  const host = () => {
    const w = mount(Host, { attachTo: document.body })
    mounted.push(w)
    return w
  }
  afterEach(() => {
    useDialog().close()
    mounted.splice(0).forEach((w) => w.unmount())
  })

  const answerCases: {
    name: string
    kind: 'alert' | 'confirm'
    act: (w: ReturnType<typeof mount>) => Promise<void> | void
    answer: unknown
    open: boolean
  }[] = [
    { name: 'alert + Escape resolves without a value', kind: 'alert', act: () => void key('Escape'), answer: undefined, open: false },
    { name: 'alert + Enter resolves', kind: 'alert', act: () => void key('Enter'), answer: undefined, open: false },
    { name: 'alert + overlay click resolves', kind: 'alert', act: (w) => w.find('[data-testid="dialog-overlay"]').trigger('click'), answer: undefined, open: false },
    { name: 'confirm + Enter is true', kind: 'confirm', act: () => void key('Enter'), answer: true, open: false },
    { name: 'confirm + Escape is false', kind: 'confirm', act: () => void key('Escape'), answer: false, open: false },
    { name: 'confirm + close button is false', kind: 'confirm', act: (w) => w.find('button[aria-label="关闭"]').trigger('click'), answer: false, open: false },
    { name: 'confirm + cancel button is false', kind: 'confirm', act: (w) => w.find('[data-testid="dialog-cancel"]').trigger('click'), answer: false, open: false },
    { name: 'confirm + confirm button is true', kind: 'confirm', act: (w) => w.find('[data-testid="dialog-confirm"]').trigger('click'), answer: true, open: false },
  ]

  it.each(answerCases)('$name', async ({ kind, act, answer, open }) => {
    const w = host()
    const d = useDialog()
    const p: Promise<unknown> = kind === 'alert' ? d.alert('hello') : d.confirm('sure?')
    await flushPromises()
    expect(w.find('[data-testid="dialog"]').exists()).toBe(true)
    await act(w)
    expect(await settled(p)).toEqual({ value: answer })
    expect(d.state.visible).toBe(open)
  })

  it('a click beside a confirm dialog leaves it open; a click inside the panel does nothing', async () => {
    const w = host()
    const p = useDialog().confirm('sure?')
    await flushPromises()
    await w.find('[data-testid="dialog-overlay"]').trigger('click')
    await w.find('[data-testid="dialog-message"]').trigger('click')
    expect(await settled(p)).toBe('pending')
    expect(useDialog().state.visible).toBe(true)
  })

  it('Enter while an input method composes does nothing', async () => {
    host()
    const p = useDialog().confirm('sure?')
    await flushPromises()
    key('Enter', { isComposing: true })
    key('Enter', { keyCode: 229 })
    expect(await settled(p)).toBe('pending')
    key('Enter')
    expect(await settled(p)).toEqual({ value: true })
  })

  it('a replaced dialog settles as cancelled and the new one shows', async () => {
    const w = host()
    const d = useDialog()
    const first = d.confirm('first')
    const second = d.alert('second', { title: '标题二', variant: 'error' })
    expect(await settled(first)).toEqual({ value: false })
    await flushPromises()
    expect(w.find('[data-testid="dialog-message"]').text()).toBe('second')
    expect(w.find('[data-testid="dialog-title"]').text()).toBe('标题二')
    expect(await settled(second)).toBe('pending')
  })

  it('keys do nothing once the dialog is hidden', async () => {
    host()
    const d = useDialog()
    const p = d.confirm('x')
    d.handleConfirm()
    expect(await settled(p)).toEqual({ value: true })
    const again = d.confirm('y')
    d.close()
    key('Enter')
    expect(await settled(again)).toEqual({ value: false })
  })

  const lookCases: { opts: Parameters<ReturnType<typeof useDialog>['show']>[0]; title: string; buttons: string[]; red: boolean }[] = [
    { opts: { message: 'm' }, title: '提示', buttons: ['确定'], red: false },
    { opts: { message: 'm', type: 'confirm' }, title: '确认', buttons: ['取消', '确定'], red: false },
    { opts: { message: 'm', type: 'confirm', variant: 'warning', confirmText: '删除', cancelText: '算了' }, title: '确认', buttons: ['算了', '删除'], red: true },
    { opts: { message: 'm', variant: 'error', title: '失败' }, title: '失败', buttons: ['确定'], red: true },
    { opts: { message: 'm', variant: 'success' }, title: '提示', buttons: ['确定'], red: false },
  ]
  it.each(lookCases)('defaults and buttons for $opts', async ({ opts, title, buttons, red }) => {
    const w = host()
    void useDialog().show(opts)
    await flushPromises()
    expect(w.find('[data-testid="dialog-title"]').text()).toBe(title)
    const footer = w.findAll('[data-testid^="dialog-c"]').filter((b) => b.attributes('data-testid') !== 'dialog-copy')
    expect(footer.map((b) => b.text())).toEqual(buttons)
    expect(w.find('[data-testid="dialog-confirm"]').classes().includes('btn-danger')).toBe(red)
  })

  it('details open on demand, copy and colour their rows', async () => {
    const w = host()
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    void useDialog().alert('m', { details: 'ok ✓\nERROR x', detailsLabel: '输出' })
    await flushPromises()
    const toggle = w.find('[data-testid="dialog-details-toggle"]')
    expect(toggle.text()).toBe('展开输出')
    expect(w.find('[data-testid="dialog-details"]').exists()).toBe(false)
    await toggle.trigger('click')
    expect(toggle.text()).toBe('收起输出')
    const rows = w.findAll('[data-testid="dialog-details"] .font-mono > div')
    expect(rows.map((r) => [r.text(), r.classes().find((c) => c.startsWith('text-'))])).toEqual([
      ['ok ✓', 'text-green-400'],
      ['ERROR x', 'text-red-400'],
    ])
    await w.find('[data-testid="dialog-copy"]').trigger('click')
    await flushPromises()
    expect(writeText).toHaveBeenCalledWith('ok ✓\nERROR x')
    expect(w.find('[data-testid="dialog-copy"]').text()).toBe('已复制')
  })

  it('a failed copy is only written to the console', async () => {
    const w = host()
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: vi.fn().mockRejectedValue(new Error('denied')) }, configurable: true })
    void useDialog().alert('m', { details: 'x' })
    await flushPromises()
    await w.find('[data-testid="dialog-details-toggle"]').trigger('click')
    await w.find('[data-testid="dialog-copy"]').trigger('click')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('复制失败', expect.any(Error))
    expect(w.find('[data-testid="dialog-copy"]').text()).toBe('复制')
  })
})

describe('detailLineTone', () => {
  const cases: [string, ReturnType<typeof detailLineTone>][] = [
    ['Error: boom', 'red'],
    ['安装失败', 'red'],
    ['✗ check', 'red'],
    ['WARN: low disk', 'yellow'],
    ['警告', 'yellow'],
    ['success', 'green'],
    ['全部通过', 'green'],
    ['✓ done', 'green'],
    ['INFO start', 'blue'],
    ['信息', 'blue'],
    ['plain', 'gray'],
    ['warn but also error', 'red'],
  ]
  it.each(cases)('%s → %s', (line, tone) => expect(detailLineTone(line)).toBe(tone))
})
