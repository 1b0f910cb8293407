import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import CronJobDialog from './CronJobDialog.vue'
import { installFakeBridge } from '../../test/fakeBridge'
import { pending } from '../../test/pending'
import type { CronJob, CronValidation } from './cron'

let wrapper: VueWrapper | undefined
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

const valid = (description: string): CronValidation => ({ valid: true, nextRuns: [], description })

describe('CronJobDialog', () => {
  it('shows the answer to the latest expression, whatever order the answers come in', async () => {
    const answers = new Map<string, ReturnType<typeof pending<CronValidation>>>()
    installFakeBridge({
      validate_cron_expression: (args: Record<string, unknown>) => {
        const p = pending<CronValidation>()
        answers.set(args.expr as string, p)
        return p.promise
      },
    })
    wrapper = mount(CronJobDialog, { props: { editingJob: null, agents: [] }, attachTo: document.body })
    const input = wrapper.get('[data-testid="cron-expr"]')
    await input.setValue('0 0 9 * * *')
    await input.setValue('0 0 9 * * 2')
    answers.get('0 0 9 * * 2')!.resolve(valid('9 点, 每周一'))
    await flushPromises()
    answers.get('0 0 9 * * *')!.resolve(valid('9 点'))
    await flushPromises()
    expect(wrapper.get('[data-testid="cron-expr-description"]').text()).toBe('9 点, 每周一')

    // Emptying the field drops an answer still on its way.
    await input.setValue('0 0 10 * * *')
    await input.setValue('')
    answers.get('0 0 10 * * *')!.resolve(valid('10 点'))
    await flushPromises()
    expect(wrapper.find('[data-testid="cron-expr-description"]').exists()).toBe(false)
  })

  it('sends a one-time job with the local offset and the six-field default otherwise', async () => {
    const fake = installFakeBridge({ create_cron_job: {} })
    wrapper = mount(CronJobDialog, { props: { editingJob: null, agents: [] }, attachTo: document.body })
    expect((wrapper.get('[data-testid="cron-expr"]').element as HTMLInputElement).value).toBe('0 0 * * * *')
    await wrapper.get('[data-testid="cron-name"]').setValue('n')
    await wrapper.get('[data-testid="cron-message"]').setValue('m')
    await wrapper.get('[data-testid="cron-kind-at"]').trigger('click')
    await wrapper.get('[data-testid="cron-at"]').setValue('2030-01-01T08:00')
    await wrapper.get('[data-testid="cron-save"]').trigger('click')
    await flushPromises()
    const call = fake.calls.find((c) => c.cmd === 'create_cron_job')!
    const at = (call.args!.params as { schedule: { at: string } }).schedule.at
    expect(at).toMatch(/^2030-01-01T08:00:00[+-]\d{2}:\d{2}$/)
    expect(wrapper.emitted('save')).toHaveLength(1)
  })

  // The preview asks for the runs in the job's own zone and shows them there.
  it('previews the next runs in the zone of the job', async () => {
    const fake = installFakeBridge({
      validate_cron_expression: (args: Record<string, unknown>) => ({
        valid: true,
        description: 'd',
        nextRuns: args.tz === 'Asia/Shanghai' ? [Date.UTC(2030, 0, 7, 0, 30)] : [Date.UTC(2030, 0, 7, 8, 30)],
      }),
    })
    wrapper = mount(CronJobDialog, { props: { editingJob: null, agents: [] }, attachTo: document.body })
    await wrapper.get('[data-testid="cron-tz"]').setValue('Asia/Shanghai')
    await wrapper.get('[data-testid="cron-expr"]').setValue('0 30 8 * * 1-5')
    await flushPromises()
    const asked = fake.calls.filter((c) => c.cmd === 'validate_cron_expression').at(-1)!.args
    expect(asked).toEqual({ expr: '0 30 8 * * 1-5', tz: 'Asia/Shanghai' })
    expect(wrapper.get('[data-testid="cron-next-runs"]').text()).toContain('2030/1/7 08:30:00')
  })

  // A job stored without a zone runs in UTC: the dialog says so, previews
  // in UTC and saves it without one.
  it('edits a job without a zone as a UTC job and keeps it without one', async () => {
    const job: CronJob = {
      id: 'cron-1',
      name: 'late',
      enabled: true,
      schedule: { kind: 'cron', expr: '0 0 9 * * *' },
      sessionTarget: 'main',
      wakeMode: 'next-heartbeat',
      payload: { kind: 'agentTurn', message: 'm', deliver: true, channel: 'telegram', to: '42' },
      deleteAfterRun: false,
      state: {},
      createdAtMs: 1,
      updatedAtMs: 1,
    }
    const fake = installFakeBridge({
      validate_cron_expression: { valid: true, description: '9 点', nextRuns: [Date.UTC(2030, 0, 7, 9, 0)] },
      update_cron_job: {},
    })
    wrapper = mount(CronJobDialog, { props: { editingJob: job, agents: [] }, attachTo: document.body })
    await flushPromises()
    const tz = wrapper.get('[data-testid="cron-tz"]').element as HTMLInputElement
    expect(tz.value).toBe('')
    expect(tz.placeholder).toContain('留空使用 UTC')
    expect(fake.calls.find((c) => c.cmd === 'validate_cron_expression')!.args).toEqual({ expr: '0 0 9 * * *' })
    const preview = wrapper.get('[data-testid="cron-next-runs"]').text()
    expect(preview).toContain('UTC')
    expect(preview).toContain('2030/1/7 09:00:00')

    await wrapper.get('[data-testid="cron-name"]').setValue('renamed')
    await wrapper.get('[data-testid="cron-save"]').trigger('click')
    await flushPromises()
    const sent = fake.calls.find((c) => c.cmd === 'update_cron_job')!.args!.params as Record<string, unknown>
    expect(sent.schedule).toEqual({ kind: 'cron', expr: '0 0 9 * * *' })
    expect(sent.payload).toEqual(job.payload)
  })
})
