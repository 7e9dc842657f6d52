// Russian texts of the Edit area: the cut list, the export window and its queue.
export const ru: Record<string, string> = {
  "edit.export.cycle": "Композиция «{v0}» вложена сама в себя и пропущена",
  "edit.export.gpuOnly": "Этот формат пишет только экспорт движком, а движок этот монтаж не соберёт: {v0}",
  "edit.export.route.off": "экспорт движком выключен в настройках",
  "edit.export.route.notBuilt": "экспорт движком в этой сборке ещё не готов",
  "edit.export.copyFailed": "Файл не удалось положить в «{v0}»: {v2}. Он лежит здесь: {v1}",
  "edit.export.noFile": "ffmpeg завершился, но файла нет или он не читается",
  "edit.export.libraryFailed": "Файл готов, но в медиатеку не добавлен: {v0}",
};
