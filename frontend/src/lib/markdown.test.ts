import { describe, expect, it } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import hljs from 'highlight.js/lib/core'
import type { LanguageFn } from 'highlight.js'
import { grammarRevision, knownLanguages, loadLanguage, renderMarkdown, resolveLanguage } from './markdown'
import { LANGUAGE_ALIASES } from './hljsAliases'

function dom(html: string): HTMLElement {
  const div = document.createElement('div')
  div.innerHTML = html
  return div
}

/** Every attribute that could run script or load something unchecked. */
function dangerousBits(root: HTMLElement): string[] {
  const found: string[] = []
  for (const el of root.querySelectorAll('*')) {
    const tag = el.tagName.toLowerCase()
    if (['script', 'style', 'svg', 'math', 'iframe', 'object', 'embed', 'form', 'foreignobject', 'use', 'animate', 'set'].includes(tag)) {
      found.push(`<${tag}>`)
    }
    for (const attr of el.attributes) {
      const name = attr.name.toLowerCase()
      if (name.startsWith('on') || name === 'style' || name === 'id' || name === 'name' || name.startsWith('xlink')) found.push(`${tag}@${name}`)
      if (['href', 'src', 'action', 'formaction'].includes(name) && !/^(https?|mailto):/i.test(attr.value)) {
        found.push(`${tag}@${name}=${attr.value}`)
      }
    }
  }
  return found
}

describe('renderMarkdown: hostile markup never survives', () => {
  const cases: { name: string; md: string; keepsText?: string }[] = [
    { name: 'script element', md: 'hi <script>window.__pwned = 1</script> there', keepsText: 'hi' },
    { name: 'image with onerror', md: '<img src=x onerror="window.__pwned=1">' },
    { name: 'image with onerror and a valid address', md: '<img src="https://a.example/p.png" onerror="window.__pwned=1">' },
    { name: 'javascript: Markdown link', md: '[click](javascript:alert(1))', keepsText: 'click' },
    { name: 'javascript: link with entity tricks', md: '<a href="jav&#x09;ascript:alert(1)">x</a>', keepsText: 'x' },
    { name: 'javascript: autolink-like text', md: '<javascript:alert(1)>' },
    { name: 'data: image', md: '![p](data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+)' },
    { name: 'svg onload', md: '<svg onload="window.__pwned=1"><circle r="4"/></svg>' },
    { name: 'svg script', md: '<svg><script>window.__pwned=1</script></svg>' },
    { name: 'svg animate href', md: '<svg><a><animate attributeName="href" values="javascript:alert(1)"/><text>x</text></a></svg>' },
    { name: 'math mutation', md: '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>' },
    { name: 'iframe srcdoc', md: '<iframe srcdoc="<script>alert(1)</script>"></iframe>' },
    { name: 'style and layout hijack', md: '<p style="position:fixed" class="fixed inset-0 z-50" id="root">covered</p>', keepsText: 'covered' },
    { name: 'form controls', md: '<form action="https://e.example"><input type="text" name="q"><button formaction="javascript:1">go</button></form>' },
    { name: 'event handler on a link', md: '<a href="https://ok.example" onclick="window.__pwned=1">ok</a>', keepsText: 'ok' },
  ]

  it.each(cases)('$name', ({ md, keepsText }) => {
    const html = renderMarkdown(md)
    const root = dom(html)
    expect(dangerousBits(root)).toEqual([])
    if (keepsText) expect(root.textContent).toContain(keepsText)
    expect((window as unknown as Record<string, unknown>).__pwned).toBeUndefined()
  })

  it('keeps only its own classes and the highlighter ones', () => {
    const root = dom(renderMarkdown('<span class="hljs-string fixed language-x md-link">a</span>'))
    expect(root.querySelector('span')?.getAttribute('class')).toBe('hljs-string language-x md-link')
  })
})

describe('renderMarkdown: what Markdown makes survives', () => {
  it('empty input gives empty HTML', () => {
    expect(renderMarkdown('')).toBe('')
    expect(renderMarkdown(undefined)).toBe('')
    expect(renderMarkdown(null)).toBe('')
  })

  it('links open in a new window and keep their address and title', () => {
    const a = dom(renderMarkdown('see [docs](https://docs.example/a?b=1 "The <docs>")')).querySelector('a')!
    expect(a.getAttribute('href')).toBe('https://docs.example/a?b=1')
    expect(a.getAttribute('title')).toBe('The <docs>')
    expect(a.getAttribute('target')).toBe('_blank')
    expect(a.getAttribute('rel')).toBe('noopener noreferrer')
    expect(a.textContent).toBe('docs')
  })

  const linkCases: [string, string | null][] = [
    ['[m](mailto:a@b.example)', 'mailto:a@b.example'],
    ['[h](http://h.example/)', 'http://h.example/'],
    ['<a href="https://raw.example" target="_self">raw</a>', 'https://raw.example'],
    ['[f](file:///etc/passwd)', null],
    ['[r](relative/path)', null],
  ]
  it.each(linkCases)('link address of %s', (md, href) => {
    const a = dom(renderMarkdown(md)).querySelector('a')!
    expect(a.getAttribute('href')).toBe(href)
    expect(a.getAttribute('target')).toBe('_blank')
  })

  it('inline code is escaped once and styled', () => {
    const code = dom(renderMarkdown('use `a < b && "c"` here')).querySelector('code')!
    expect(code.className).toBe('md-inline-code')
    expect(code.textContent).toBe('a < b && "c"')
  })

  it('a code block without a known language is plain text, escaped', () => {
    const root = dom(renderMarkdown('```nosuchlang\n<b>bold?</b>\n```'))
    const code = root.querySelector('pre.md-code-block > code')!
    expect(code.className).toBe('hljs language-plaintext')
    expect(code.textContent).toBe('<b>bold?</b>')
    expect(root.querySelector('b')).toBeNull()
  })

  it('a code block is highlighted once its grammar has loaded, under its alias too', async () => {
    const before = grammarRevision.value
    const first = dom(renderMarkdown('```sh\necho "hi"\n```')).querySelector('code')!
    expect(first.className).toBe('hljs language-bash')
    expect(await loadLanguage('bash')).toBe(true)
    expect(grammarRevision.value).toBeGreaterThan(before)
    const code = dom(renderMarkdown('```sh\necho "hi"\n```')).querySelector('code')!
    expect(code.querySelector('span[class^="hljs-"]')).not.toBeNull()
    expect(code.textContent).toBe('echo "hi"')
  })

  it('GFM tables, task lists, strike-through and single line breaks', () => {
    const root = dom(renderMarkdown('| a | b |\n|:-|-:|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~old~~ one\ntwo'))
    expect(root.querySelectorAll('td')).toHaveLength(2)
    const boxes = root.querySelectorAll('input')
    expect(boxes).toHaveLength(2)
    expect([...boxes].every((b) => b.hasAttribute('disabled') && b.getAttribute('type') === 'checkbox')).toBe(true)
    expect(root.querySelector('del')?.textContent).toBe('old')
    expect(root.querySelector('br')).not.toBeNull()
  })

  it('images with a web address stay', () => {
    const img = dom(renderMarkdown('![cat](https://img.example/cat.png)')).querySelector('img')!
    expect(img.getAttribute('src')).toBe('https://img.example/cat.png')
    expect(img.getAttribute('alt')).toBe('cat')
  })
})

describe('colours of highlighted code', () => {
  // Token classes are for structure only; code shows in its block's own text
  // colour, so no highlighter theme and no token rule may reach the page.
  it('no page source brings in styles for the highlighter token classes', () => {
    const sources = (readdirSync('src', { recursive: true }) as string[])
      .filter((f) => /\.(vue|ts|css)$/.test(f) && !f.endsWith('.test.ts'))
      .map((f) => [f, readFileSync(`src/${f}`, 'utf8')] as const)
    expect(sources.length).toBeGreaterThan(10)
    const offending = sources.filter(([, text]) => /highlight\.js\/styles|\.hljs-[a-z]/.test(text)).map(([f]) => f)
    expect(offending).toEqual([])
  })
})

describe('grammar index', () => {
  // The package's own full index names every grammar it registers, in order;
  // later registrations win an alias, as they do there.
  it('knows every grammar of the highlighter and every alias it declares', () => {
    const index = readFileSync('node_modules/highlight.js/lib/index.js', 'utf8')
    const full = [...index.matchAll(/registerLanguage\('([^']+)'/g)].map((m) => m[1]!)
    expect(knownLanguages()).toEqual([...full].sort())
    const grammars = import.meta.glob<{ default: LanguageFn }>('../../node_modules/highlight.js/es/languages/*.js', { eager: true })
    const aliases: Record<string, string> = {}
    for (const name of full) {
      const def = grammars[`../../node_modules/highlight.js/es/languages/${name}.js`]!.default(hljs)
      for (const a of def.aliases ?? []) aliases[a.toLowerCase()] = name
    }
    expect(LANGUAGE_ALIASES).toEqual(aliases)
  })

  const resolveCases: [string | undefined, string | null][] = [
    ['TypeScript', 'typescript'],
    ['ts', 'typescript'],
    ['js', 'javascript'],
    ['c++', 'cpp'],
    ['', null],
    [undefined, null],
    ['no-such', null],
  ]
  it.each(resolveCases)('resolveLanguage(%s)', (word, name) => expect(resolveLanguage(word)).toBe(name))
})
