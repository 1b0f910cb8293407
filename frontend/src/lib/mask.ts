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

/**
 * Values that are secrets under neutral key names, per command, as key paths
 * into its arguments and into its answer. A skill's variables are secrets
 * whatever they are called (GITHUB_PAT, SLACK_COOKIE_AUTH).
 */
const SECRET_ARGS: Record<string, readonly (readonly string[])[]> = {
  save_env_value: [['value']],
  update_skill_config: [['params', 'env']],
}
const SECRET_RESULTS: Record<string, readonly (readonly string[])[]> = {
  get_skill_detail: [['config', 'env']],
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

// The back end's log lines follow the same rule: every piece's value is
// masked, an empty one too, and a piece without "=" may be a token itself.
function maskParams(part: string): string {
  return part
    .split('&')
    .map((piece) => {
      const eq = piece.indexOf('=')
      if (eq < 0) return piece === '' ? piece : '***'
      return `${piece.slice(0, eq)}=***`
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

/**
 * Where a value stands in the gateway's configuration document, as far as
 * masking cares: skills → entries → <id> → env holds the skill's variables.
 */
type Place = 'other' | 'skills' | 'entries' | 'entry'

function placeOf(parent: Place, key: string): Place {
  if (key === 'skills') return 'skills'
  if (parent === 'skills' && key === 'entries') return 'entries'
  if (parent === 'entries') return 'entry'
  return 'other'
}

function maskDeep(
  value: unknown,
  depth: number,
  seen: WeakMap<object, unknown>,
  inSecret = false,
  place: Place = 'other',
): unknown {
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
    const secret = inSecret || isSecretKey(k) || (place === 'entry' && k === 'env')
    out[k] = secret ? maskAll(v, depth + 1, seen) : maskDeep(v, depth + 1, seen, false, placeOf(place, k))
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

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/** Masks the values at `paths` in `masked`, a masked copy of `original`. */
function maskPaths(original: unknown, masked: unknown, paths: readonly (readonly string[])[]): void {
  for (const path of paths) {
    let from = original
    let to = masked
    for (const key of path.slice(0, -1)) {
      if (!isRecord(from) || !isRecord(to)) break
      from = from[key]
      to = to[key]
    }
    const last = path[path.length - 1]!
    if (isRecord(from) && isRecord(to) && last in from) to[last] = maskAll(from[last], 0, new WeakMap())
  }
}

/** Masks the arguments of one command call, including its command-specific secrets. */
export function maskCommandArgs(cmd: string, args: Record<string, unknown>): Record<string, unknown> {
  const masked = maskSecrets(args)
  maskPaths(args, masked, SECRET_ARGS[cmd] ?? [])
  return masked
}

/** Masks the answer of one command call, including its command-specific secrets. */
export function maskCommandResult<T>(cmd: string, result: T): T {
  const masked = maskSecrets(result)
  maskPaths(result, masked, SECRET_RESULTS[cmd] ?? [])
  return masked
}
