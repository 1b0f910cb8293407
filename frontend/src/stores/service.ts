// The gateway service's status as the shell last polled it, shared by the
// sidebar and the pages that follow it.
import { defineStore } from 'pinia'
import type { ServiceStatus } from '../types/backend'

export const useServiceStore = defineStore('service', {
  state: () => ({
    status: null as ServiceStatus | null,
  }),
  getters: {
    /** Whether the service runs; null while no status is known. */
    running: (s): boolean | null => (s.status ? s.status.running === true : null),
  },
})
