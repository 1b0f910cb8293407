/** A promise the test settles by hand, to hold a command open. */
export function pending<T = unknown>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

/** Answers one call after another from a list; the last answer repeats. */
export function sequence<T>(...answers: T[]): () => T {
  let i = 0
  return () => answers[Math.min(i++, answers.length - 1)]!
}
