// Secrets must never reach the page log or the console in the clear. Values
// are recognised by the name of the key that holds them, at any depth.

const SECRET_KEYS = new Set([
  'apikey',
  'api_key',
  'token',
  'token_full',
  'password',
  'secret',
  'appsecret',
  'bottoken',
  'apptoken',
])

const SECRET_PARTS = ['key', 'token', 'secret', 'password']

/** Arguments that carry a secret under a neutral key name, per command. */
const SECRET_ARGS: Record<string, readonly string[]> = {
  save_env_value: ['value'],
}

const MAX_DEPTH = 32

export function isSecretKey(key: string): boolean {
  const lower = key.toLowerCase()
  return SECRET_KEYS.has(lower) || SECRET_PARTS.some((part) => lower.includes(part))
}

/** Long values keep their ends so the user can tell keys apart; short ones show nothing. */
const ALREADY_MASKED = /^(\*{4}|[\s\S]{4}\.\.\.[\s\S]{4})$/

export function maskSecret(value: string): string {
  // Masking twice must not change the result: values pass through the command
  // layer and the logger.
  if (value === '' || ALREADY_MASKED.test(value)) return value
  if (value.length > 16) return `${value.slice(0, 4)}...${value.slice(-4)}`
  return '****'
}

const URL = /\b([a-z][a-z0-9+.-]*:\/\/)([^\s"'<>]*)/gi

function maskParams(part: string): string {
  return part
    .split('&')
    .map((piece) => {
      const eq = piece.indexOf('=')
      if (eq < 0) return piece === '' ? piece : '***'
      return piece.length > eq + 1 ? `${piece.slice(0, eq)}=***` : piece
    })
    .join('&')
}

/**
 * Makes every address in a text fit for the log: the user name and password
 * go (as "***@"), parameter values after "?" are masked, and the fragment is
 * dropped, since it can carry a token as well as a page route.
 */
export function maskUrlQuery(text: string): string {
  return text.replace(URL, (_all, scheme: string, rest: string) => {
    const hash = rest.indexOf('#')
    const beforeHash = hash < 0 ? rest : rest.slice(0, hash)
    const q = beforeHash.indexOf('?')
    const path = q < 0 ? beforeHash : beforeHash.slice(0, q)
    const slash = path.indexOf('/')
    const authority = slash < 0 ? path : path.slice(0, slash)
    const at = authority.lastIndexOf('@')
    let out = scheme + (at < 0 ? authority : '***@' + authority.slice(at + 1)) + (slash < 0 ? '' : path.slice(slash))
    if (q >= 0) out += '?' + maskParams(beforeHash.slice(q + 1))
    return out
  })
}

function maskAll(value: unknown, depth: number, seen: WeakMap<object, unknown>): unknown {
  if (typeof value === 'string') return maskSecret(value)
  if (value === null || typeof value !== 'object') return value
  return maskDeep(value, depth, seen, true)
}

function maskDeep(value: unknown, depth: number, seen: WeakMap<object, unknown>, inSecret = false): unknown {
  if (typeof value === 'string') return inSecret ? maskSecret(value) : maskUrlQuery(value)
  if (value === null || typeof value !== 'object') return value
  if (depth >= MAX_DEPTH) return '[…]'
  if (seen.has(value)) return seen.get(value)

  if (value instanceof Error) {
    const copy = new Error(maskUrlQuery(value.message))
    copy.name = value.name
    copy.stack = value.stack ? maskUrlQuery(value.stack) : value.stack
    seen.set(value, copy)
    return copy
  }
  if (value instanceof Date) return value

  if (Array.isArray(value)) {
    const out: unknown[] = []
    seen.set(value, out)
    for (const item of value) {
      out.push(inSecret ? maskAll(item, depth + 1, seen) : maskDeep(item, depth + 1, seen))
    }
    return out
  }

  const out: Record<string, unknown> = {}
  seen.set(value, out)
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    out[k] = inSecret || isSecretKey(k) ? maskAll(v, depth + 1, seen) : maskDeep(v, depth + 1, seen)
  }
  return out
}

/**
 * A copy of `value` fit for logging: values under secret-looking keys are
 * masked (strings; numbers and flags carry no secret and stay readable), and
 * addresses anywhere have their query part hidden.
 */
export function maskSecrets<T>(value: T): T {
  return maskDeep(value, 0, new WeakMap()) as T
}

/** Masks the arguments of one command call, including its command-specific secrets. */
export function maskCommandArgs(cmd: string, args: Record<string, unknown>): Record<string, unknown> {
  const masked = maskSecrets(args)
  for (const key of SECRET_ARGS[cmd] ?? []) {
    if (key in args) masked[key] = maskAll(args[key], 0, new WeakMap())
  }
  return masked
}
