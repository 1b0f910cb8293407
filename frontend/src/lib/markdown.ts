// Chat replies arrive as Markdown written by a model, which may repeat
// whatever a web page or a user put in front of it. The HTML made here is
// therefore always passed through an allow-list sanitiser before the page
// shows it, and code is highlighted with grammars loaded on first use so that
// the main script does not carry all of them.

import { Marked, type Tokens } from 'marked'
import hljs from 'highlight.js/lib/core'
import type { LanguageFn } from 'highlight.js'
import DOMPurify from 'dompurify'
import { ref } from 'vue'
import { LANGUAGE_ALIASES } from './hljsAliases'
import { escapeHtml } from './format'

type GrammarModule = { default: LanguageFn }

// One lazily imported chunk per grammar. The "*.js.js" files next to them are
// deprecation shims of the package, not grammars.
const GRAMMARS = import.meta.glob<GrammarModule>([
  '../../node_modules/highlight.js/es/languages/*.js',
  '!../../node_modules/highlight.js/es/languages/*.js.js',
])

const grammarLoaders = new Map<string, () => Promise<GrammarModule>>()
for (const [path, load] of Object.entries(GRAMMARS)) {
  const name = /([^/]+)\.js$/.exec(path)?.[1]
  if (name) grammarLoaders.set(name, load)
}

/** Every language the highlighter can load, by its own name. */
export function knownLanguages(): string[] {
  return [...grammarLoaders.keys()].sort()
}

/**
 * Bumped whenever a grammar has finished loading. `renderMarkdown` reads it,
 * so views that render inside a reactive effect draw their code again with
 * colours once the grammar is there.
 */
export const grammarRevision = ref(0)

const pending = new Map<string, Promise<boolean>>()

/** The highlighter's name for a fence's language word, or null when unknown. */
export function resolveLanguage(word: string | undefined): string | null {
  if (!word) return null
  const lower = word.toLowerCase()
  if (grammarLoaders.has(lower)) return lower
  return LANGUAGE_ALIASES[lower] ?? null
}

/** Loads one grammar; resolves true once it is registered, false when it cannot be. */
export function loadLanguage(name: string): Promise<boolean> {
  if (hljs.getLanguage(name)) return Promise.resolve(true)
  const load = grammarLoaders.get(name)
  if (!load) return Promise.resolve(false)
  let job = pending.get(name)
  if (!job) {
    job = load()
      .then((mod) => {
        hljs.registerLanguage(name, mod.default)
        grammarRevision.value += 1
        return true
      })
      .catch((err) => {
        console.warn('代码高亮语言加载失败:', name, err)
        return false
      })
      .finally(() => pending.delete(name))
    pending.set(name, job)
  }
  return job
}

// Class names the renderers below give their elements. Raw HTML in a reply
// may not borrow the page's own layout classes, so only these, the language
// marker and the highlighter's token classes survive sanitising.
const CODE_BLOCK_CLASS = 'md-code-block'
const INLINE_CODE_CLASS = 'md-inline-code'
const LINK_CLASS = 'md-link'
const OWN_CLASSES = new Set([CODE_BLOCK_CLASS, INLINE_CODE_CLASS, LINK_CLASS, 'hljs'])
const CLASS_PATTERN = /^(hljs-[\w-]+|language-[\w+#.-]+)$/

function highlightBlock(code: string, lang: string | undefined): { language: string; html: string } {
  const word = (lang ?? '').trim().split(/\s+/)[0]
  const language = resolveLanguage(word)
  if (language && language !== 'plaintext') {
    if (hljs.getLanguage(language)) {
      try {
        return { language, html: hljs.highlight(code, { language, ignoreIllegals: true }).value }
      } catch {
        // A grammar that trips over this text: show it plain.
      }
    } else {
      // Drawn plain this time; the revision bump draws it again in colour.
      void loadLanguage(language)
      return { language, html: escapeHtml(code) }
    }
  }
  return { language: 'plaintext', html: escapeHtml(code) }
}

const markdown = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code({ text, lang }: Tokens.Code) {
      const { language, html } = highlightBlock(text, lang)
      return `<pre class="${CODE_BLOCK_CLASS}"><code class="hljs language-${escapeHtml(language)}">${html}</code></pre>\n`
    },
    codespan({ text }: Tokens.Codespan) {
      // The token holds the raw text; it is escaped exactly once, here.
      return `<code class="${INLINE_CODE_CLASS}">${escapeHtml(text)}</code>`
    },
    link(this: { parser: { parseInline(tokens: Tokens.Generic[]): string } }, { href, title, tokens }: Tokens.Link) {
      const text = this.parser.parseInline(tokens)
      const titleAttr = title ? ` title="${escapeHtml(title)}"` : ''
      return `<a href="${escapeHtml(href)}"${titleAttr} class="${LINK_CLASS}" target="_blank" rel="noopener noreferrer">${text}</a>`
    },
  },
})

const ALLOWED_TAGS = [
  'a', 'b', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img',
  'input', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul',
]
const ALLOWED_ATTR = ['href', 'title', 'target', 'rel', 'src', 'alt', 'class', 'align', 'start', 'type', 'checked', 'disabled']
// Addresses must name one of these schemes outright; relative addresses,
// fragments and every other scheme (javascript:, data:, file: ...) are dropped.
const ALLOWED_URI = /^(?:https?|mailto):/i

// An instance of our own, so these hooks never change what other code that
// uses the sanitiser gets.
let purifier: ReturnType<typeof DOMPurify> | null = null

function sanitizer(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier
  const p = DOMPurify(window)
  purifier = p
  p.addHook('uponSanitizeElement', (node, data) => {
    // Task-list check boxes are the only inputs Markdown makes.
    if (data.tagName === 'input') {
      const el = node as Element
      if ((el.getAttribute('type') ?? '').toLowerCase() !== 'checkbox') el.parentNode?.removeChild(el)
    }
  })
  p.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element
    if (el.hasAttribute('class')) {
      const kept = (el.getAttribute('class') ?? '')
        .split(/\s+/)
        .filter((c) => OWN_CLASSES.has(c) || CLASS_PATTERN.test(c))
      if (kept.length) el.setAttribute('class', kept.join(' '))
      else el.removeAttribute('class')
    }
    if (el.tagName === 'A') {
      // Every link leaves the window; the shell hands it to the browser.
      el.setAttribute('target', '_blank')
      el.setAttribute('rel', 'noopener noreferrer')
    }
    if (el.tagName === 'INPUT') {
      el.setAttribute('type', 'checkbox')
      el.setAttribute('disabled', '')
    }
    // The sanitiser lets data: addresses through on images; replies get none.
    for (const name of ['href', 'src']) {
      const value = el.getAttribute(name)
      if (value !== null && !ALLOWED_URI.test(value.trim())) el.removeAttribute(name)
    }
  })
  return p
}

/** The allow-list sanitiser every piece of Markdown HTML passes. */
export function sanitizeHtml(html: string): string {
  return sanitizer().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP: ALLOWED_URI,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_TRUSTED_TYPE: false,
  }) as string
}

function plainFallback(text: string): string {
  return escapeHtml(text).replace(/\r?\n/g, '<br>')
}

// Replies are drawn again on every streamed piece; finished messages should
// not be parsed again each time.
const CACHE_LIMIT = 200
const cache = new Map<string, string>()
let cacheRevision = -1

/** Markdown to safe HTML, for chat messages and the live reply. */
export function renderMarkdown(text: string | null | undefined): string {
  const revision = grammarRevision.value
  if (!text) return ''
  if (revision !== cacheRevision) {
    cache.clear()
    cacheRevision = revision
  }
  const hit = cache.get(text)
  if (hit !== undefined) return hit
  let html: string
  try {
    html = sanitizeHtml(markdown.parse(text, { async: false }) as string)
  } catch (err) {
    console.warn('Markdown 渲染失败:', err)
    html = plainFallback(text)
  }
  if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value as string)
  cache.set(text, html)
  return html
}
