// Prints the Brotli-compressed size of every built asset (as the program
// embeds them) and fails when the main script grows past its budget.
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { brotliCompressSync, constants } from 'node:zlib'

const DIST = new URL('../dist/', import.meta.url).pathname
const MAIN_SCRIPT_BUDGET = 391 * 1024

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? files(path) : [path]
  })
}

const html = readFileSync(join(DIST, 'index.html'), 'utf8')
const main = /<script[^>]+src="([^"]+)"/.exec(html)?.[1]
let failed = false
for (const path of files(DIST)) {
  const raw = readFileSync(path)
  const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length
  const key = '/' + relative(DIST, path)
  const isMain = key === main
  console.log(`${key}\t${raw.length}\t${br}${isMain ? '\tmain' : ''}`)
  if (isMain && br > MAIN_SCRIPT_BUDGET) {
    console.error(`main script is ${br} bytes compressed, over the budget of ${MAIN_SCRIPT_BUDGET}`)
    failed = true
  }
}
process.exit(failed ? 1 : 0)
