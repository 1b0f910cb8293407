import { reactive } from 'vue'

export type DialogType = 'alert' | 'confirm'
export type DialogVariant = 'info' | 'success' | 'warning' | 'error'

export interface DialogOptions {
  message: string
  type?: DialogType
  title?: string
  variant?: DialogVariant
  confirmText?: string
  cancelText?: string
  details?: string
  detailsLabel?: string
}

interface DialogState {
  visible: boolean
  options: DialogOptions
  resolve: ((answer: boolean) => void) | null
}

// One dialog for the whole page, shared by every caller.
const state = reactive<DialogState>({
  visible: false,
  options: { message: '' },
  resolve: null,
})

function settle(answer: boolean): void {
  const resolve = state.resolve
  state.visible = false
  state.resolve = null
  resolve?.(answer)
}

function show(options: DialogOptions): Promise<boolean> {
  // A dialog that is replaced answers "cancelled", so nobody waits on it forever.
  if (state.resolve) {
    const previous = state.resolve
    state.resolve = null
    previous(false)
  }
  return new Promise<boolean>((resolve) => {
    state.options = options
    state.resolve = resolve
    state.visible = true
  })
}

async function alert(message: string, options: Partial<DialogOptions> = {}): Promise<void> {
  await show({ message, type: 'alert', ...options })
}

function confirm(message: string, options: Partial<DialogOptions> = {}): Promise<boolean> {
  return show({ message, type: 'confirm', ...options })
}

function handleConfirm(): void {
  settle(true)
}

function handleCancel(): void {
  settle(false)
}

export function useDialog() {
  return {
    state,
    show,
    alert,
    confirm,
    handleConfirm,
    handleCancel,
    close: handleCancel,
  }
}

/** Row colour of a details line, by the first rule that matches. */
export function detailLineTone(line: string): 'red' | 'yellow' | 'green' | 'blue' | 'gray' {
  const lower = line.toLowerCase()
  if (['error', '失败', '✗'].some((w) => lower.includes(w))) return 'red'
  if (['warn', '警告'].some((w) => lower.includes(w))) return 'yellow'
  if (['success', '成功', '✓', '通过'].some((w) => lower.includes(w))) return 'green'
  if (['info', '信息'].some((w) => lower.includes(w))) return 'blue'
  return 'gray'
}
