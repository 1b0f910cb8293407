// The chat page's show-and-hide switches. They live in the chat store so a
// visit to another page keeps them as they were.
import { chatLogger as log } from '../lib/logger'

export interface ChatUiState {
  historyPanelCollapsed: boolean
  gatewayConfigVisible: boolean
  showReasoning: boolean
}

export const initialChatUi = (): ChatUiState => ({
  historyPanelCollapsed: false,
  gatewayConfigVisible: false,
  showReasoning: true,
})

export const chatUiActions = {
  toggleReasoning(this: ChatUiState) {
    this.showReasoning = !this.showReasoning
    log.info('切换推理显示', { showReasoning: this.showReasoning })
  },

  toggleHistoryPanel(this: ChatUiState) {
    this.historyPanelCollapsed = !this.historyPanelCollapsed
  },

  toggleGatewayConfig(this: ChatUiState) {
    this.gatewayConfigVisible = !this.gatewayConfigVisible
  },
}
