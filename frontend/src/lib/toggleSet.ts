import type { Ref } from 'vue'

/**
 * Adds `item` to the set or takes it out. The set is replaced rather than
 * edited, so anything watching the ref itself sees the change.
 */
export function toggleIn<T>(set: Ref<Set<T>>, item: T): void {
  const next = new Set(set.value)
  if (next.has(item)) next.delete(item)
  else next.add(item)
  set.value = next
}
