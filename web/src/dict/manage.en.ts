// English texts of the Manage area.
export const en: Record<string, string> = {
};
