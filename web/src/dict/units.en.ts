// English texts of project units: the same keys as the Russian ones.
export const en: Record<string, string> = {
  "units.changed.title": "The unit's file was changed outside the program",
  "units.changed.text": "The file “{v0}” of the unit “{v1}” changed on disk after the program last wrote or read it. Your edits are not lost: until you decide, the tracker keeps them. Which version should the file keep? The other one is saved beside it, in the .vorn folder.",
  "units.changed.keepPage": "Keep the program's version",
  "units.changed.keepDisk": "Take the version on disk",
  "units.changed.later": "Decide later",
  "units.changed.failed": "That did not work: {v0}",
  "units.changed.kept": "The other version was saved: {v0}",
  "units.damaged.title": "The unit's file did not open",
  "units.damaged.text": "The file “{v0}” of the unit “{v1}” could not be read: {v2}. Neither the file nor the tracker was changed: the unit stays in the list and opens once the file is sound.",
  "units.damaged.ok": "Understood",
  "units.wake.title": "Opening the unit “{v0}”",
  "units.wake.read": "Reading the file",
  "units.wake.parse": "Parsing",
  "units.wake.apply": "Preparing",
  "units.wake.draw": "Drawing",
};
