// The theme's colours, read from the style sheet itself: changing a colour
// back to one that cannot be read fails here.
import { describe, expect, it } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'

// Read as the file it is: the test run leaves style sheets out of imports.
const css = readFileSync('src/styles/main.css', 'utf8')

interface Rule {
  selector: string
  decls: Record<string, string>
  // The at-rules around it (@layer base, @theme, ...), outermost first.
  within: string[]
}

function rules(text: string): Rule[] {
  const src = text.replace(/\/\*[\s\S]*?\*\//g, '')
  const out: Rule[] = []
  const stack: string[] = []
  let start = 0
  for (let i = 0; i < src.length; i++) {
    if (src[i] === '{') {
      // What stands before a block's brace after the last statement is its selector.
      stack.push(src.slice(start, i).split(';').pop()!.trim())
      start = i + 1
    } else if (src[i] === '}') {
      const body = src.slice(start, i)
      const selector = stack.pop() ?? ''
      if (!body.includes('{')) {
        const decls: Record<string, string> = {}
        for (const d of body.split(';')) {
          const at = d.indexOf(':')
          if (at > 0) decls[d.slice(0, at).trim()] = d.slice(at + 1).trim()
        }
        out.push({ selector, decls, within: [...stack] })
      }
      start = i + 1
    }
  }
  return out
}

const RULES = rules(css)
const THEME = Object.assign({}, ...RULES.filter((r) => r.selector === '@theme').map((r) => r.decls)) as Record<string, string>

type RGB = [number, number, number]

// Tailwind's own palette: the status colours (green-500 and the like) the
// pages tint their rows and cards with come from it, in oklch.
const PALETTE: Record<string, string> = {}
for (const m of readFileSync('node_modules/tailwindcss/theme.css', 'utf8').matchAll(/(--color-[\w-]+):\s*([^;]+);/g))
  PALETTE[m[1]!] = m[2]!.trim()
Object.assign(PALETTE, THEME)

// oklch to sRGB, clipped to the gamut.
function fromOklch(l: number, c: number, h: number): RGB {
  const a = c * Math.cos((h * Math.PI) / 180)
  const b = c * Math.sin((h * Math.PI) / 180)
  const l3 = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3
  const m3 = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3
  const s3 = (l - 0.0894841775 * a - 1.291485548 * b) ** 3
  const linear = [
    4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3,
    -1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3,
    -0.0041960863 * l3 - 0.7034186147 * m3 + 1.707614701 * s3,
  ]
  return linear.map((v) => {
    const x = Math.min(1, Math.max(0, v))
    return Math.round(255 * (x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055))
  }) as RGB
}

function colour(value: string): RGB {
  let v = value.trim()
  for (let depth = 0; depth < 5; depth++) {
    const ref = /^var\((--[\w-]+)\)$/.exec(v)
    if (!ref) break
    v = (PALETTE[ref[1]!] ?? ref[1]!).trim()
  }
  if (v === '#fff' || v === 'white') return [255, 255, 255]
  if (v === '#000' || v === 'black') return [0, 0, 0]
  const hex = /^#([0-9a-f]{6})$/i.exec(v)?.[1]
  if (hex) return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as RGB
  const ok = /^oklch\(([\d.]+)%\s+([\d.]+)\s+([\d.]+)\)$/.exec(v)
  if (ok) return fromOklch(Number(ok[1]) / 100, Number(ok[2]), Number(ok[3]))
  throw new Error(`not a colour of the theme: ${value}`)
}

const isColour = (value: string) => {
  try {
    colour(value)
    return true
  } catch {
    return false
  }
}

function luminance([r, g, b]: RGB): number {
  const f = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4)
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
}

function contrast(a: RGB, b: RGB): number {
  const [x, y] = [luminance(a), luminance(b)]
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)
}

// What a translucent colour shows over the page behind it.
const over = (c: RGB, alpha: number, page: RGB) => c.map((v, i) => Math.round(v * alpha + page[i]! * (1 - alpha))) as RGB

// The last value of a property among the rules for these selectors, in the
// order of the sheet (which is the order of its layers).
function last(selectors: string[], ...props: string[]): string | undefined {
  let found: string | undefined
  for (const r of RULES) {
    const names = r.selector.split(',').map((s) => s.trim())
    if (!names.some((n) => selectors.includes(n))) continue
    for (const p of props) if (r.decls[p] !== undefined) found = r.decls[p]
  }
  return found
}

const PAGE = colour('var(--color-dark-700)')
const DARK = ['--color-dark-500', '--color-dark-600', '--color-dark-700', '--color-dark-800', '--color-dark-900']

describe('theme colours', () => {
  // Each filled button's label against its own background, in every state
  // it can show; a disabled one is read through its opacity, over the page.
  const STATES = ['', ':hover', ':active', ':disabled']
  it.each(['.btn-primary', '.btn-danger'].flatMap((button) => STATES.map((state) => ({ name: button + state, button, state }))))(
    '$name reads at 4.5:1 or more',
    ({ button, state }) => {
      const chain = [button, `${button}${state}`]
      if (state === ':disabled') chain.unshift('button:disabled')
      const bg = colour(last(chain, 'background', 'background-color')!)
      const fg = colour(last(chain, 'color')!)
      const opacity = Number(last(chain, 'opacity') ?? 1)
      expect(contrast(over(fg, opacity, PAGE), over(bg, opacity, PAGE))).toBeGreaterThanOrEqual(4.5)
    },
  )

  // Buttons and bubbles filled with these shades carry white text.
  it.each(['--color-vrel-500', '--color-vrel-600', '--color-vrel-700'])('white on %s reads at 4.5:1 or more', (name) => {
    expect(contrast([255, 255, 255], colour(`var(${name})`))).toBeGreaterThanOrEqual(4.5)
  })

  // The keyboard focus ring: drawn for every control, outside the layers so
  // that no utility (focus:outline-none) takes it away, and seen at 3:1 or
  // more against the dark surfaces and the filled buttons it is drawn on.
  it('draws a focus ring every control shows, seen on every surface', () => {
    const ring = RULES.find((r) => r.selector === ':focus-visible')
    expect(ring, 'a rule for :focus-visible').toBeDefined()
    expect(ring!.within).toEqual([])
    const [width, style, value] = ring!.decls.outline!.split(/\s+/)
    expect(style).toBe('solid')
    expect(parseFloat(width!)).toBeGreaterThanOrEqual(2)
    const surfaces = [...DARK, '--color-vrel-500', '--color-vrel-600', '--color-danger-600', '--color-danger-700']
    for (const s of surfaces) expect(contrast(colour(value!), colour(`var(${s})`)), s).toBeGreaterThanOrEqual(3)
  })
})

// The page's own sources, read as text: the surfaces they tint and the
// controls they draw are checked against the theme here.
const SOURCES = (readdirSync('src', { recursive: true }) as string[])
  .filter((f) => /\.(vue|ts)$/.test(f) && !/\.test\.ts$|[\\/]test[\\/]/.test(f))
  .map((f) => ({ file: f, text: readFileSync(`src/${f}`, 'utf8') }))

// Every class token of the sources, with the file it is in.
const CLASSES = SOURCES.flatMap(({ file, text }) => [...text.matchAll(/[\w:!/.[\]-]+/g)].map((m) => ({ file, name: m[0] })))

const tokens = (prefix: string) => Object.keys(THEME).filter((k) => k.startsWith(prefix))

// Dark tokens the theme names only for edges and for hovered or pressed
// fills: no text is set on them for long.
const EDGES = new Set(
  tokens('--color-dark-').filter((t) => {
    const uses = RULES.flatMap((r) =>
      Object.entries(r.decls).filter(([, v]) => v.includes(`var(${t})`)).map(([p]) => ({ p, state: /:hover|:active/.test(r.selector) })),
    )
    return uses.length > 0 && uses.every((u) => u.state || u.p.startsWith('border'))
  }),
)

// Class names the sources use with the tag they sit on: a lucide icon's
// colour is a drawing's, not text's.
function classUses(pattern: RegExp) {
  const out: { file: string; match: RegExpExecArray; onIcon: boolean; inTransition: boolean }[] = []
  for (const { file, text } of SOURCES) {
    const icons = new Set(
      [...text.matchAll(/import\s*{([^}]*)}\s*from\s*'lucide-vue-next'/g)].flatMap((m) => m[1]!.split(',').map((n) => n.trim())),
    )
    for (const match of text.matchAll(pattern)) {
      const before = text.slice(0, match.index)
      const tag = /<([A-Za-z][\w-]*)[^<>]*$/.exec(before)?.[1]
      out.push({ file, match, onIcon: !!tag && icons.has(tag), inTransition: /\b[\w-]+-class="[^"]*$/.test(before) })
    }
  }
  return out
}

const PAGE_BG = colour(last(['body'], 'background', 'background-color')!)
const DARK_SURFACES = tokens('--color-dark-').filter((t) => !EDGES.has(t))
// The card and everything darker: what tinted rows, cards and options lie on.
const CARD_OR_DARKER = DARK_SURFACES.filter((t) => luminance(colour(`var(${t})`)) <= luminance(colour('var(--color-dark-700)')))

// Translucent backgrounds of the pages that text is set on: a status colour
// at up to 10 % tints a card or a run-log row, the brand colour at up to
// 20 % marks a selected row or option, a dark one at any strength shades a
// panel. Stronger tints are badges and icon circles that carry their own colour.
const TINTS = [...new Set(CLASSES.map((c) => c.name))]
  .map((n) => /^bg-([a-z]+(?:-\d+)?)\/(\d+)$/.exec(n))
  .filter((m): m is RegExpExecArray => !!m && isColour(`var(--color-${m[1]})`))
  .filter((m) => {
    const alpha = Number(m[2])
    return m[1]!.startsWith('dark-') || alpha <= 10 || (m[1]!.startsWith('vrel-') && alpha <= 20)
  })

const SURFACES: { name: string; rgb: RGB }[] = [
  { name: 'page', rgb: PAGE_BG },
  ...DARK_SURFACES.map((t) => ({ name: t, rgb: colour(`var(${t})`) })),
  ...TINTS.flatMap((m) =>
    (m[1]!.startsWith('dark-') ? ['--color-dark-900'] : CARD_OR_DARKER).map((base) => ({
      name: `${m[0]} on ${base}`,
      rgb: over(colour(`var(--color-${m[1]})`), Number(m[2]) / 100, colour(`var(${base})`)),
    })),
  ),
]

const hasBackground = (r: Rule) => ['background', 'background-color'].some((p) => r.decls[p] !== undefined && isColour(r.decls[p]!))

// Every text colour of the theme: the greys the pages set text in, and each
// colour a rule of the sheet gives text without a background of its own
// (placeholders, disabled controls, dimmed cards).
const TEXTS = [
  ...[...new Set(classUses(/(?<![\w-])(?:[\w-]+:)*text-(gray-\d+)(?![\w/-])/g).filter((u) => !u.onIcon).map((u) => u.match[1]!))]
    .sort()
    .map((t) => ({ name: `text-${t}`, rgb: colour(`var(--color-${t})`) })),
  ...RULES.filter((r) => !r.within.some((w) => w.startsWith('@theme') || w.startsWith('@keyframes')))
    .filter((r) => !hasBackground(r) && !r.selector.startsWith('@'))
    .flatMap((r) =>
      Object.entries(r.decls)
        .filter(([p, v]) => (p === 'color' || p.startsWith('--color-')) && isColour(v))
        .map(([p, v]) => ({ name: `${r.selector} ${p}`, rgb: colour(v) })),
    ),
]

// Components that paint a coloured band of their own (the update banner):
// each text colour they use, on both ends of the band and on each
// translucent fill (a button) laid over it.
const BANDS = SOURCES.flatMap(({ file, text }) =>
  [...text.matchAll(/class="([^"]*\bbg-gradient-to-\w+\b[^"]*)"/g)]
    .filter((m) => m[1]!.split(/\s+/).some((c) => /^text-[a-z]+/.test(c) && isColour(c === 'text-white' ? 'white' : `var(--color-${c.slice(5)})`)))
    .map((m) => {
    const ends = ['from', 'to'].map((k) => new RegExp(`\\b${k}-([a-z]+-\\d+)\\b`).exec(m[1]!)![1]!).map((c) => colour(`var(--color-${c})`))
    const fills = [...text.matchAll(/(?<![\w-])(?:[\w-]+:)*!?bg-([a-z]+(?:-\d+)?)\/(\d+)/g)].map((f) => ({ c: f[1]!, a: Number(f[2]) / 100 }))
    const surfaces = ends.flatMap((e) => [e, ...fills.map((f) => over(colour(f.c === 'white' || f.c === 'black' ? f.c : `var(--color-${f.c})`), f.a, e))])
    const texts = [...new Set([...text.matchAll(/(?<![\w-])(?:[\w-]+:)*text-([a-z]+(?:-\d+)?(?:\/\d+)?)(?![\w-])/g)].map((t) => t[1]!))]
      .filter((t) => isColour(`var(--color-${t.split('/')[0]})`) || ['white', 'black'].includes(t.split('/')[0]!))
    return { file, surfaces, texts }
  }),
)

describe('every text on every surface', () => {
  it('knows the surfaces and texts it checks', () => {
    const names = SURFACES.map((s) => s.name)
    for (const expected of ['page', '--color-dark-600', '--color-dark-700', '--color-dark-800', '--color-dark-900'])
      expect(names).toContain(expected)
    for (const tint of ['bg-vrel-500/10 on --color-dark-700', 'bg-vrel-500/15 on --color-dark-800', 'bg-green-500/10 on --color-dark-700', 'bg-red-500/10 on --color-dark-700'])
      expect(names).toContain(tint)
    const texts = TEXTS.map((t) => t.name)
    for (const expected of ['text-gray-400', 'text-gray-500', '::placeholder color', 'button:disabled color'])
      expect(texts).toContain(expected)
  })

  it.each(TEXTS)('$name reads at 4.5:1 or more on every surface', ({ rgb }) => {
    const low = SURFACES.map((s) => `${s.name} ${contrast(rgb, s.rgb).toFixed(2)}`).filter((_, i) => contrast(rgb, SURFACES[i]!.rgb) < 4.5)
    expect(low).toEqual([])
  })

  // A rule that sets both reads on its own background.
  it.each(RULES.filter((r) => hasBackground(r) && r.decls.color !== undefined && isColour(r.decls.color!)).map((r) => ({ name: r.selector, r })))(
    '$name reads on its own background',
    ({ r }) => {
      const bg = colour(r.decls['background-color'] ?? r.decls.background!)
      const opacity = Number(r.decls.opacity ?? 1)
      expect(contrast(over(colour(r.decls.color!), opacity, PAGE_BG), over(bg, opacity, PAGE_BG))).toBeGreaterThanOrEqual(4.5)
    },
  )
})

describe('coloured bands', () => {
  it('finds the update banner', () => expect(BANDS.map((b) => b.file)).toContain('components/GatewayUpdateBanner.vue'))

  it.each(BANDS)('$file: every text reads at 4.5:1 on the band and its buttons', ({ surfaces, texts }) => {
    const low: string[] = []
    for (const t of texts) {
      const [name, alpha] = t.split('/')
      const c = colour(['white', 'black'].includes(name!) ? name! : `var(--color-${name})`)
      for (const s of surfaces) {
        const fg = alpha ? over(c, Number(alpha) / 100, s) : c
        if (contrast(fg, s) < 4.5) low.push(`text-${t} on ${s.join(',')} ${contrast(fg, s).toFixed(2)}`)
      }
    }
    expect(low).toEqual([])
  })
})

describe('text fields and drop-downs', () => {
  const FIELD = /(^|[\s,(])(input|textarea|select)\b|\.input-base/
  const fieldRules = RULES.filter((r) => FIELD.test(r.selector) && !/:focus|::placeholder/.test(r.selector) && r.within[0] !== undefined)
  const edgeOf = (r: Rule) => r.decls['border-color'] ?? r.decls.border?.split(/\s+/).find((w) => isColour(w))

  it('every field rule that draws an edge draws it at 3:1 against the field and every surface', () => {
    const edged = fieldRules.filter((r) => edgeOf(r) !== undefined)
    expect(edged.map((r) => r.selector)).toContain('.input-base')
    // Fields that name only a border width take the theme's edge colour.
    expect(edged.some((r) => r.within[0] === '@layer base')).toBe(true)
    const fieldBg = colour(last(['.input-base'], 'background-color', 'background')!)
    const low: string[] = []
    for (const r of edged) {
      const edge = colour(edgeOf(r)!)
      for (const s of [...SURFACES.filter((x) => !x.name.includes('/')), { name: 'the field', rgb: fieldBg }])
        if (contrast(edge, s.rgb) < 3) low.push(`${r.selector} on ${s.name} ${contrast(edge, s.rgb).toFixed(2)}`)
    }
    expect(low).toEqual([])
  })

  // A field that names a card's edge colour of its own hides the theme's.
  it('no page gives a text field or drop-down an edge colour of its own', () => {
    const faults: string[] = []
    for (const { file, text } of SOURCES.filter((s) => s.file.endsWith('.vue'))) {
      for (const tag of text.matchAll(/<(input|textarea|select)\b[^>]*>/g)) {
        if (/type="(checkbox|radio|range|file|color|hidden)"/.test(tag[0])) continue
        let classes = [...tag[0].matchAll(/\bclass="([^"]*)"/g)].map((m) => m[1]).join(' ')
        // A bound class naming a constant of the same file.
        for (const bound of tag[0].matchAll(/:class="([A-Z_]+)"/g))
          classes += ' ' + (new RegExp(`const ${bound[1]}\\s*=\\s*\\n?\\s*'([^']*)'`).exec(text)?.[1] ?? '')
        for (const c of classes.split(/\s+/)) if (/^border-dark-\d+$/.test(c)) faults.push(`${file}: <${tag[1]}> ${c}`)
      }
    }
    expect(faults).toEqual([])
  })
})

describe('dimming keeps contrast', () => {
  // Opacity fades text below what can be read; a dimmed or disabled look
  // comes from the theme's colours instead.
  it('no page fades a text container with opacity or translucent text', () => {
    const faults = classUses(/(?<![\w-])(?:[\w-]+:)*(?:opacity-(\d+)|text-[a-z]+(?:-\d+)?\/\d+)(?![\w/-])/g)
      // Transitions fade whole elements in and out, and decorative icons may be faint.
      .filter((u) => !u.inTransition && !u.onIcon && u.match[1] !== '0' && u.match[1] !== '100')
      .map((u) => `${u.file}: ${u.match[0]}`)
    expect(faults).toEqual([])
  })

  it('no rule of the sheet dims a disabled control by opacity', () => {
    const faded = RULES.filter((r) => /:disabled/.test(r.selector) && r.decls.opacity !== undefined && Number(r.decls.opacity) < 1)
    expect(faded.map((r) => r.selector)).toEqual([])
  })
})
