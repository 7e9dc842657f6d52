// Russian texts of project units: waking, a home changed outside, a home that does not open.
export const ru: Record<string, string> = {
  "units.changed.title": "Файл задачи изменён вне программы",
  "units.changed.text": "Файл «{v0}» задачи «{v1}» изменился на диске после того, как программа его записала или прочитала. Ваши правки не потеряны: пока вы не решите, они хранятся в трекере. Какую версию оставить в файле? Другая сохранится рядом, в папке .vorn.",
  "units.changed.keepPage": "Оставить версию программы",
  "units.changed.keepDisk": "Взять версию с диска",
  "units.changed.later": "Решить позже",
  "units.changed.failed": "Не получилось: {v0}",
  "units.changed.kept": "Другая версия сохранена: {v0}",
  "units.damaged.title": "Файл задачи не открылся",
  "units.damaged.text": "Файл «{v0}» задачи «{v1}» не удалось прочитать: {v2}. Ни файл, ни трекер не изменены: задача осталась в списке и откроется, когда файл будет в порядке.",
  "units.damaged.ok": "Понятно",
  "units.wake.title": "Открывается задача «{v0}»",
  "units.wake.read": "Чтение файла",
  "units.wake.parse": "Разбор",
  "units.wake.apply": "Подготовка",
  "units.wake.draw": "Отрисовка",
};
