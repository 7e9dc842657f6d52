// English texts of the tracker document's store, its guard and recovery screens.
export const en: Record<string, string> = {
};
