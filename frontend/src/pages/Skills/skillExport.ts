// Export from a card or from the detail dialog: both report the same way.
import { api } from '../../lib/api'
import { errorText } from '../../lib/bridge'
import { useDialog } from '../../composables/useDialog'
import { exportedMessage } from './skills'

export async function exportSkill(skillId: string): Promise<void> {
  const dialog = useDialog()
  const fail = (text: string) => dialog.alert(`导出技能失败: ${text}`, { variant: 'error', title: '导出失败' })
  try {
    // No output folder: the archive goes to the service's own export folder.
    const result = await api.exportSkill({ skillId })
    // An answer that says it failed is a failure, not a success with no path.
    if (result?.success) {
      await dialog.alert(exportedMessage(result.outputPath), { variant: 'success', title: '导出成功' })
    } else {
      await fail(result?.error ?? '未知错误')
    }
  } catch (err) {
    await fail(errorText(err))
  }
}
