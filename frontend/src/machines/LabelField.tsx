// The optional "Label" field of the forms that add a machine; typing in it clears the form's error.
export function LabelField({ id, placeholder, value, disabled, onChange }: {
  id: string;
  placeholder: string;
  value: string;
  disabled?: boolean;
  onChange: (label: string) => void;
}) {
  return (
    <label className="cx-m-field" htmlFor={id}>
      <span>
        Label <span className="cx-m-dim">optional</span>
      </span>
      <input id={id} className="cx-m-input" placeholder={placeholder} disabled={disabled} value={value} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}
