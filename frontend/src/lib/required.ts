/**
 * The one rule for required fields: a form that marks a field as required
 * does not save while that field is empty, and names the empty ones.
 */
export interface RequiredField {
  key: string
  label: string
  required?: boolean
}

function isEmpty(value: unknown): boolean {
  if (value === undefined || value === null) return true
  if (typeof value === 'string') return value.trim() === ''
  if (Array.isArray(value)) return value.length === 0
  return false
}

/** Labels of the required fields whose value is empty, in form order. */
export function missingRequired(fields: readonly RequiredField[], values: object): string[] {
  const byKey = values as Record<string, unknown>
  return fields.filter((f) => f.required && isEmpty(byKey[f.key])).map((f) => f.label)
}

/** What the form says when it refuses to save. */
export function missingRequiredText(labels: readonly string[]): string {
  return `请填写必填项: ${labels.join('、')}`
}
