import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import CronPage from './CronPage.vue'
import { installFakeBridge, reject, type FakeBridge } from '../../test/fakeBridge'

const LIST = { jobs: [], total: 0, enabledCount: 0, runningCount: 0 }

describe('scheduled jobs page load', () => {
  let fake: FakeBridge | undefined
  let wrapper: VueWrapper | undefined
  afterEach(() => {
    wrapper?.unmount()
    fake?.uninstall()
  })

  // The jobs, the statistics and the agent list load together; any of them
  // failing is a load failure the user sees.
  it.each(['get_cron_jobs', 'get_cron_stats', 'get_agents_list'])('shows a failed %s', async (failing) => {
    fake = installFakeBridge({
      get_cron_jobs: LIST,
      get_cron_stats: { runsLast24h: 0 },
      get_agents_list: { agents: [], defaultId: 'default' },
      [failing]: reject('读取失败: denied'),
    })
    wrapper = mount(CronPage, { attachTo: document.body })
    await flushPromises()
    expect(wrapper.get('[data-testid="cron-load-error"]').text()).toContain('读取失败: denied')
  })

  it('shows no failure when all three load', async () => {
    fake = installFakeBridge({
      get_cron_jobs: LIST,
      get_cron_stats: { runsLast24h: 0 },
      get_agents_list: { agents: [], defaultId: 'default' },
    })
    wrapper = mount(CronPage, { attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid="cron-load-error"]').exists()).toBe(false)
  })
})
